#include <malloc.h>

#include "platform/memory.hpp"

namespace korvex {

void release_free_memory() { malloc_trim(0); }

}  // namespace korvex
