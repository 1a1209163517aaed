#include "bridge/reading_queue.h"

#include "bridge/log.h"
#include "loop/loop.h"

namespace bridge {

void ReadingQueue::reading(const stick::Event& event) {
    if (events_->trySend(event) == EventQueue::Offer::Full) {
        logPrintf("ant: dropped event, buffer full\n");
    }
    // The session runs in a loop callback: the fiber woken goes on now, and
    // the reading reaches the bus in this turn of the loop.
    if (loop::Loop* loop = loop::Loop::current()) {
        loop->runReadyNow();
    }
}

}  // namespace bridge
