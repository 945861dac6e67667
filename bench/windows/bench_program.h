// What the Windows benches share: Surfmix.exe started on the test MIDI driver against the
// simulator, with the settings the simulator's defaults fit, up to its main window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/system/windows_harness.h"

namespace surfmix::bench {

// False, with the reason printed, when the program did not start or show its main window.
inline bool StartBenchProgram(wintest::Program& program, std::uint16_t link_port) {
    const std::string settings =
        "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\n"
        "MSC_IN_DEV = In From MIDI Yoke:  2\r\nMSC_OUT_DEV = Out To MIDI Yoke:  1\r\n";
    std::string error;
    if (!program.Start(SURFMIX_PROGRAM, SURFMIX_TEST_DRIVER, settings, link_port, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    if (wintest::FindWindowOf(program.Pid(), "911 = Doveze Vuz", 90000) == nullptr) {
        std::fprintf(stderr, "the program did not come up\n");
        return false;
    }
    return true;
}

}  // namespace surfmix::bench
