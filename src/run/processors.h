// How many processors this process may run on.
#pragma once

namespace frameburst {

// The processors the process may run on (its processor affinity where the system has one), at
// least 1.
unsigned usable_processors();

}  // namespace frameburst
