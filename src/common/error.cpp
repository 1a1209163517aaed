/*
 * Creates the shared, constant state behind an error; wrap() creates a new one, so is() no longer
 * matches the inner error.
 */
#include "common/error.h"

namespace common {

Error::Error(std::string text, Kind kind)
    : state_(std::make_shared<const State>(State{std::move(text), kind})) {}

Error Error::wrap(std::string_view outer) const {
    std::string text;
    text.reserve(outer.size() + 2 + state_->text.size());
    text.append(outer).append(": ").append(state_->text);
    return Error(std::move(text), state_->kind);
}

}  // namespace common
