# Warning set shared by every target of the project.
add_library(bridge_warnings INTERFACE)
target_compile_options(bridge_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wconversion -Wnon-virtual-dtor
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
    $<$<BOOL:${BRIDGE_WERROR}>:-Werror>)
