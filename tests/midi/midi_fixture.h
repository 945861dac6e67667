// The fake driver and the scripted toolkit installed for one test, in a private working
// directory so the settings file a test writes stays its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"
#include "ui/ui_script.h"

namespace surfmix::midi {

class MidiFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetPortState();
        ResetEventQueue();
        ConsoleInName = "In From MIDI Yoke:  2";
        ConsoleOutName = "Out To MIDI Yoke:  1";
        SetDriver(&fake);
        FreshUi();
        old_dir_ = std::filesystem::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("surfmix-midi-" + std::string(info->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }

    void TearDown() override {
        fake.WaitIdle();
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
        SetSysExAllocationLimitForTest(-1);
        ResetEventQueue();
    }

    // All four devices present under the names the finders look for.
    void PlugEverything() {
        fake.SetInputs({"BCF2000", "In From MIDI Yoke:  2"});
        fake.SetOutputs({"BCF2000", "Out To MIDI Yoke:  1"});
    }

    std::string SettingsText() const {
        std::ifstream in(dir_ / "Surfmix.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::string> MessageTitles() const {
        std::vector<std::string> out;
        for (const auto& m : Ui().Messages())
            out.push_back(m.title);
        return out;
    }

    // A new scripted toolkit with an empty record, installed as the one in use.
    ui::ScriptedToolkit& FreshUi() {
        toolkit_ = std::make_unique<ui::ScriptedToolkit>();
        ui::SetUi(toolkit_.get());
        return *toolkit_;
    }
    ui::ScriptedToolkit& Ui() const { return *toolkit_; }

    FakeMidiDriver fake;

  private:
    std::unique_ptr<ui::ScriptedToolkit> toolkit_;
    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};

}  // namespace surfmix::midi
