/*
 * Pins the exact answers of the audio, dictation and calendar calls on a platform where none of
 * them is available: the status call reports everything as unavailable, and the others return
 * fixed error texts.
 */
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "dictation/dictation.hpp"
#include "sources/calendar.hpp"

TEST(DesktopStubs, AudioStatusReportsEverythingUnavailable) {
    EXPECT_EQ(orb::audio::audio_status().dump(),
              R"({"micPermission":"unavailable","speechPermission":"unavailable","onDeviceRecognition":false,)"
              R"("inputDevices":[],"defaultInput":null})");
    EXPECT_EQ(orb::audio::mic_check().error(), "The microphone check isn't available on Linux yet.");
}

TEST(DesktopStubs, DictationNeverStarts) {
    // The second round shows that a failed start changes nothing for the next one. Stopping first
    // also shows that a stop with nothing running is accepted.
    for (int i = 0; i < 2; ++i) {
        orb::dictation::stop_dictation();
        EXPECT_EQ(orb::dictation::start_dictation().error(), "Dictation isn't available on Linux yet.");
    }
}

TEST(DesktopStubs, CalendarAndRemindersFailWithTheFixedText) {
    const std::string text = "Apple Calendar and Reminders aren't available on Linux yet.";
    EXPECT_EQ(orb::sources::get_calendar_events(3).error(), text);
    EXPECT_EQ(orb::sources::get_reminders().error(), text);
    EXPECT_EQ(orb::sources::create_calendar_event("t", "s", "e", std::nullopt).error(), text);
    EXPECT_EQ(orb::sources::create_reminder("t", std::nullopt).error(), text);
}
