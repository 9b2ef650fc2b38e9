#pragma once

// First in every file of the FreeBSD compile check. The host's C and C++ library headers are
// read here, in their own configuration; only then does __FreeBSD__ appear, for the project's
// code that follows. A file of the check that reaches a standard header not listed here reads
// it under __FreeBSD__, which the host's library may not expect: add it here.

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <paths.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#define __FreeBSD__ 14
