#include "loop/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "loop/loop.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRIDGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIDGE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BRIDGE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIDGE_TSAN 1
#endif
#endif

#if defined(BRIDGE_ASAN)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(BRIDGE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace loop {

namespace {

// Room for the deepest call chain a fiber makes (sd-bus, the log, libusb),
// several times over; only the pages touched take memory. The sanitizers'
// frames are many times larger.
#if defined(BRIDGE_ASAN) || defined(BRIDGE_TSAN)
constexpr std::size_t stackSize = 4 << 20;
#else
constexpr std::size_t stackSize = 256 << 10;
#endif

thread_local Fiber* runningFiber = nullptr;
// The fiber makecontext starts: its entry point takes no pointer.
thread_local Fiber* startingFiber = nullptr;

#if defined(BRIDGE_ASAN)
// The loop thread's own stack, learnt on the first switch into a fiber.
thread_local const void* threadStackBottom = nullptr;
thread_local std::size_t threadStackSize = 0;
#endif

// Switches contexts. Under the address sanitizer it is the C library's own:
// the switches are announced to the sanitizer below, and its stand-in would
// write a warning on standard error that the program's callers read.
// Inlined: the thread sanitizer's entry and exit marks of a function of its
// own would land on two different stacks.
inline __attribute__((always_inline)) int switchContext(ucontext_t* from,
                                                        const ucontext_t* to) noexcept {
#if defined(BRIDGE_ASAN)
    using Swap = int (*)(ucontext_t*, const ucontext_t*);
    static const Swap libcSwap = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* found = libc ? ::dlsym(libc, "swapcontext") : nullptr;
        return found ? reinterpret_cast<Swap>(found) : &::swapcontext;
    }();
    return libcSwap(from, to);
#else
    return ::swapcontext(from, to);
#endif
}

}  // namespace

Fiber* Fiber::current() noexcept {
    return runningFiber;
}

std::unique_ptr<Fiber> Fiber::make(Loop& loop, std::uint64_t id, std::function<void()> fn) {
    std::unique_ptr<Fiber> fiber(new Fiber(loop, id, std::move(fn)));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = stackSize + page;
    void* stack = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        return nullptr;
    }
    fiber->stack_ = stack;
    fiber->mapped_ = mapped;
#if defined(BRIDGE_ASAN)
    // A mapping may reuse addresses of an earlier fiber's stack and its marks.
    ASAN_UNPOISON_MEMORY_REGION(stack, mapped);
#endif
    // The lowest page stays unmapped: an overflow faults instead of writing elsewhere.
    if (::mprotect(stack, page, PROT_NONE) != 0 || ::getcontext(&fiber->context_) != 0) {
        return nullptr;
    }
    fiber->context_.uc_stack.ss_sp = static_cast<char*>(stack) + page;
    fiber->context_.uc_stack.ss_size = stackSize;
    fiber->context_.uc_link = nullptr;
    ::makecontext(&fiber->context_, &Fiber::start, 0);
#if defined(BRIDGE_TSAN)
    fiber->sanitizerFiber_ = __tsan_create_fiber(0);
#endif
    return fiber;
}

Fiber::Fiber(Loop& loop, std::uint64_t id, std::function<void()> fn)
    : loop_(&loop), id_(id), fn_(std::move(fn)) {}

Fiber::~Fiber() {
#if defined(BRIDGE_TSAN)
    if (sanitizerFiber_) {
        __tsan_destroy_fiber(sanitizerFiber_);
    }
#endif
    if (stack_) {
#if defined(BRIDGE_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(stack_, mapped_);
#endif
        ::munmap(stack_, mapped_);
    }
}

void Fiber::start() noexcept {
    Fiber* self = startingFiber;
#if defined(BRIDGE_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &threadStackBottom, &threadStackSize);
#endif
    try {
        self->fn_();
    } catch (...) {
        std::fputs("loop: a fiber let an exception out\n", stderr);
        std::abort();
    }
    self->fn_ = nullptr;
    self->finished_ = true;
    runningFiber = nullptr;
#if defined(BRIDGE_ASAN)
    __sanitizer_start_switch_fiber(nullptr, threadStackBottom, threadStackSize);
#endif
#if defined(BRIDGE_TSAN)
    __tsan_switch_to_fiber(self->callerSanitizer_, 0);
#endif
    ::setcontext(self->caller_);
}

void Fiber::switchIn() noexcept {
    ucontext_t here;
    caller_ = &here;
    suspended_ = false;
    Fiber* outer = runningFiber;
    runningFiber = this;
    startingFiber = this;
#if defined(BRIDGE_TSAN)
    callerSanitizer_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(sanitizerFiber_, 0);
#endif
#if defined(BRIDGE_ASAN)
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, context_.uc_stack.ss_sp, context_.uc_stack.ss_size);
#endif
    (void)switchContext(&here, &context_);
#if defined(BRIDGE_ASAN)
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
    runningFiber = outer;
    caller_ = nullptr;
}

void Fiber::switchOut() noexcept {
    suspended_ = true;
#if defined(BRIDGE_ASAN)
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, threadStackBottom, threadStackSize);
#endif
#if defined(BRIDGE_TSAN)
    __tsan_switch_to_fiber(callerSanitizer_, 0);
#endif
    (void)switchContext(&context_, caller_);
#if defined(BRIDGE_ASAN)
    __sanitizer_finish_switch_fiber(fakeStack, &threadStackBottom, &threadStackSize);
#endif
}

int Fiber::onDeadline(sd_event_source*, std::uint64_t, void* userdata) noexcept {
    auto* self = static_cast<Fiber*>(userdata);
    if (self->suspended_) {
        self->timedOut_ = true;
        self->loop_->resume(self->id_, self->ticket_);
    }
    return 0;
}

bool Fiber::suspend(Deadline deadline) noexcept {
    sd_event_source* timer = nullptr;
    timedOut_ = false;
    if (deadline) {
        const auto since = deadline->time_since_epoch();
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        if (sd_event_add_time(loop_->event(), &timer, CLOCK_MONOTONIC,
                              usec > 0 ? static_cast<std::uint64_t>(usec) : 1, 1,
                              &Fiber::onDeadline, this) < 0) {
            return false;  // no timer to be had: as if the deadline had come
        }
    }
    switchOut();
    if (timer) {
        sd_event_source_disable_unref(timer);
    }
    return !timedOut_;
}

}  // namespace loop
