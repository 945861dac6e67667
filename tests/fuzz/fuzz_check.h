// A broken invariant ends the fuzzer's run with its name, so the finding says what went wrong.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace surfmix::fuzz {

inline void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace surfmix::fuzz
