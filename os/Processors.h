// How many processors this process may run on.
#pragma once

namespace quorvel {

// The CPUs this process may use, at least 1: those of its affinity mask (taskset, a Slurm or
// cgroup cpuset allocation, Windows' start /affinity), which may be fewer than the machine has.
// Where the system cannot say, every processor the system reports.
unsigned UsableProcessors();

}  // namespace quorvel
