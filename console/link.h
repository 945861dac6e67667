// Bringing the console link up and down: stored parameters, connect and login with a progress
// window, the console set-up commands, and the close at shutdown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace surfmix {

struct LinkStateRecord {
    // Fixed-length fields: a shorter value is padded with zero bytes, a longer one cut.
    std::array<char, 64> address{};
    std::array<char, 32> user{};
    std::array<char, 32> password{};
    ui::Handle progress_window = 0;
    ui::Handle status_label = 0;
};
extern LinkStateRecord LinkState;

// 1 after a successful login until CloseLink.
extern std::atomic<std::uint8_t> LinkUp;
inline bool IsLinkUp() {
    return LinkUp.load(std::memory_order_relaxed) != 0;
}

// 1 stored; 0 when another thread holds ConsoleLock (nothing stored).
std::uint8_t StoreLinkParameters(const std::string& address, const std::string& user,
                                 const std::string& password);
// 1 link up (listener started), 0 not; shows its progress in a small window.
std::uint8_t EstablishLink();
// Stores ConsoleAddress/User/Password and tries until the link is up or the user gives up.
void StartConsoleLink();
// CurrentPage back to 1 and the four set-up commands.
void InitialiseConsole();
// The four set-up commands, in order, with the fixed-executor text given.
std::vector<std::string> ConsoleSetUpCommands(const std::string& fixed_text);

// The stored address, user and password (read under ConsoleLock, which their writer takes).
struct LinkParameters {
    std::string address, user, password;
};
LinkParameters ReadLinkParameters();
// The last EstablishLink ended at the login (refused, or settings that cannot be sent safely):
// trying again without new settings cannot help.
bool LoginRefused();
// Listener ended, then "exit", close, LinkUp 0.
void CloseLink();

// The texts InitialiseConsole sends.
std::string FixedExecutorText();  // 15 pieces from FixFlags[0..14]
std::string ExecutorSetupText();  // 30 lines "Exec n At + 0 \r\n"
std::string LoginCommand(const std::string& user, const std::string& password);
// The name of the setting ("User" or "Password") whose value could add commands to the login
// line (a double quote or a control character), or empty when both are safe.
std::string UnsafeLoginSetting(const std::string& user, const std::string& password);

// The 3000 ms pauses that leave a failure on screen; tests shorten them (nullptr: SleepMs).
using LinkPause = void (*)(int ms);
void SetLinkPause(LinkPause pause);

// Ends the listener, closes the socket and clears the link and socket state (tests).
void ResetConsoleLink();

}  // namespace surfmix
