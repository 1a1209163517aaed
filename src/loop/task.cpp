/*
 * Runs a function as a fiber on the calling thread's loop or, where there is none, on a new
 * thread. Either way a shared one-shot is set once the function returns, and join() waits on that
 * before joining any thread.
 */
#include "loop/task.h"

#include <pthread.h>

#include "loop/loop.h"

namespace loop {

Task Task::start(std::string name, std::function<void()> fn) {
    Task task;
    try {
        auto done = std::make_shared<OneShot>();
        auto body = [fn = std::move(fn), done] {
            fn();
            done->set();
        };
        if (Loop* here = Loop::current()) {
            if (!here->spawn(std::move(body))) {
                return Task();
            }
        } else {
            task.thread_ = std::thread([body = std::move(body), name = std::move(name)] {
                // Thread names are at most 15 characters.
                (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                body();
            });
        }
        task.done_ = std::move(done);
    } catch (const std::exception&) {
        return Task();
    }
    return task;
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        // Assigning to a std::thread that is still joinable ends the program, so the work held
        // until now is waited for first.
        join();
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() {
    join();
}

void Task::join() {
    if (done_) {
        done_->wait();
        done_.reset();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace loop
