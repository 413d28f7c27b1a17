// A question a long computation asks its caller, on the caller's thread:
// whether to stop.
#pragma once

namespace ringspot {

// What a long search asks on the calling thread about every 50 ms: true
// stops it. Without a function it runs to its end.
struct StopCheck {
  bool (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
};

}  // namespace ringspot
