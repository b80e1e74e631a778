/*
 * Keeps a per-thread chain of open scopes that store only the call's address, so the call must
 * outlive its scope and scopes must close in reverse order.
 */
#include "framework/event_routing/rpc/inbound_call.h"

namespace kvn::event_routing::rpc::impl {
namespace {
thread_local const InboundCall* current_call = nullptr;
}  // namespace

InboundCallScope::InboundCallScope(const InboundCall& call) noexcept : previous_(current_call) { current_call = &call; }

InboundCallScope::~InboundCallScope() { current_call = previous_; }

const InboundCall* CurrentInboundCall() noexcept { return current_call; }

}  // namespace kvn::event_routing::rpc::impl
