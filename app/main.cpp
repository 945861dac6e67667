// Surfmix: the bridge between the motor-fader control surface and the lighting console.
#include <memory>

#include "app/platform.h"
#include "app/startup.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int Run() {
    auto driver = surfmix::MakePlatformMidiDriver();
    auto toolkit = surfmix::MakePlatformToolkit();
    if (!driver || !toolkit) return 1;
    surfmix::midi::SetDriver(driver.get());
    surfmix::ui::SetUi(toolkit.get());
    return surfmix::RunBridge();
}

}  // namespace

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return Run();
}
#else
int main() {
    return Run();
}
#endif
