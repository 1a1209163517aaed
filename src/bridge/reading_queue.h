#pragma once

#include <memory>

#include "bridge/event.h"
#include "stick/event.h"

namespace bridge {

// The stick's readings handed to the Bluetooth side through its queue,
// which holds one: a reading that finds it full is dropped ("ant: dropped
// event, buffer full"). The Bluetooth side, a fiber on the same loop, takes
// each reading before the session goes on to the next page, as a side that
// keeps up would: none of a burst in one transfer is dropped.
class ReadingQueue final : public stick::ReadingSink {
  public:
    explicit ReadingQueue(std::shared_ptr<EventQueue> events) : events_(std::move(events)) {}

    void reading(const stick::Event& event) override;

  private:
    std::shared_ptr<EventQueue> events_;
};

}  // namespace bridge
