/*
 * Implements Reply's settle-once rule. deliver_ is cleared by the first settle or by a move, and
 * the destructor rejects a handle that is still unsettled.
 */
#include "bridge/reply.h"

#include <fmt/format.h>

#include <utility>

namespace kavo::bridge {

Reply::Reply(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Reply::Reply(Reply&& other) noexcept
    : command_(std::move(other.command_)), deliver_(std::exchange(other.deliver_, nullptr)) {}

Reply::~Reply() {
  if (deliver_) settle(fail(fmt::format("command {} was dropped", command_)));
}

void Reply::settle(Answer answer) {
  // The callback is cleared before it is called, so any nested settle finds nothing to deliver.
  Deliver deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(std::move(answer));
}

}  // namespace kavo::bridge
