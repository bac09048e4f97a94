#pragma once

namespace korvex {

/// Hands the allocator's free memory back to the operating system, so that the
/// resident size of a long-running process follows what it holds, not what it once
/// held. Costs a walk over the heap: call it when idle, not per request.
void release_free_memory();

}  // namespace korvex
