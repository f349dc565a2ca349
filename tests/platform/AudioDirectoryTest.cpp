/*
 * Exercises a directory of audio devices that is fed whole snapshots through replace and tells
 * listeners which watched properties differ. Notifications are posted to a manual executor, so
 * nothing is delivered until runUntilIdle, and the tests use that gap to register listeners or
 * destroy the directory in between. Callbacks append names to a log whose order is then compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDirectory.h"
#include "platform/testing/ManualExecutor.h"

using namespace platform;

namespace {

// The channel counts decide what a device can be: one with no output channels does not fit as an
// output default, nor one without inputs as an input default.
AudioDevice device(AudioDeviceID id, std::uint32_t in, std::uint32_t out) {
  AudioDevice d;
  d.id = id;
  d.name = "device " + std::to_string(id);
  d.input.channels = in;
  d.output.channels = out;
  return d;
}

struct DirectoryTest : ::testing::Test {
  ManualExecutor main;
  // Created from main, so main must be declared first: members are initialised in declaration
  // order.
  std::shared_ptr<AudioDirectory> directory = AudioDirectory::create(main, true);
  std::vector<std::string> log;

  void listen(AudioProperty property, AudioDeviceID object, std::string name) {
    // A refused registration is reported here, but ASSERT_TRUE leaves only this helper and the
    // calling test goes on.
    ASSERT_TRUE(directory->addListener(property, object, [this, name] { log.push_back(name); }));
  }
};

TEST_F(DirectoryTest, PostsOneNotificationPerChangedPropertyAndOnlyToLaterListeners) {
  AudioDirectoryState state;
  state.devices = {device(2, 0, 2), device(1, 1, 0)};
  state.defaultOutput = 2;
  directory->replace(state);  // posted, not yet run
  listen(AudioProperty::devices, kAudioDeviceUnknown, "devices");
  listen(AudioProperty::defaultOutput, kAudioDeviceUnknown, "output");
  listen(AudioProperty::outputDataSource, 2, "source of 2");
  listen(AudioProperty::outputStreams, 2, "streams of 2");
  main.runUntilIdle();
  EXPECT_TRUE(log.empty()) << "a change made before a listener was registered reached it";
  EXPECT_EQ(directory->devices().front().id, 1u);  // kept in identifier order

  // This state is the test's own copy and keeps its order, so index 0 is device 2, although the
  // directory lists device 1 first.
  state.devices[0].outputDataSource = AudioDataSource::headphones;
  state.devices[0].name = "renamed";  // not watched
  directory->replace(state);
  state.defaultOutput.reset();
  state.devices.push_back(device(3, 0, 2));
  directory->replace(state);
  directory->replace(state);  // nothing new
  main.runUntilIdle();
  // The first replace yields "source of 2", the second "devices" and "output", and the third
  // nothing. The rename and the unchanged streams leave no entry.
  EXPECT_EQ(log, (std::vector<std::string>{"source of 2", "devices", "output"}));
}

TEST_F(DirectoryTest, DefaultsThatNameNoFittingDeviceReadAsNone) {
  // The second argument is false here and true in the fixture; with false, a system output is
  // neither reported nor open to listeners.
  auto noSystemOutput = AudioDirectory::create(main, false);
  AudioDirectoryState state;
  state.devices = {device(1, 1, 0), device(2, 0, 2)};
  state.defaultInput = 2;         // an output
  state.defaultOutput = 9;        // absent
  state.defaultSystemOutput = 2;  // fine where the system has one
  directory->replace(state);
  noSystemOutput->replace(state);
  EXPECT_EQ(directory->defaultDevice(AudioDefault::input), std::nullopt);
  EXPECT_EQ(directory->defaultDevice(AudioDefault::output), std::nullopt);
  EXPECT_EQ(directory->defaultDevice(AudioDefault::systemOutput), 2u);
  EXPECT_EQ(noSystemOutput->defaultDevice(AudioDefault::systemOutput), std::nullopt);
  EXPECT_FALSE(noSystemOutput->addListener(AudioProperty::defaultSystemOutput, kAudioDeviceUnknown, [] {}));
  EXPECT_FALSE(directory->addListener(AudioProperty::outputStreams, 9, [] {}));  // no such device
  EXPECT_FALSE(directory->addListener(AudioProperty::devices, 1, [] {}));         // not a device's property
}

TEST_F(DirectoryTest, AListenerMayRemoveItselfAndOthersWhileAChangeIsDelivered) {
  // Declared ahead of the callbacks, which read them only at delivery, once all three are set.
  std::optional<AudioListenerID> first, second, third;
  first = directory->addListener(AudioProperty::devices, kAudioDeviceUnknown, [&] {
    log.push_back("first");
    directory->removeListener(*first);
    directory->removeListener(*second);
    directory->addListener(AudioProperty::devices, kAudioDeviceUnknown, [&] { log.push_back("added"); });
  });
  second = directory->addListener(AudioProperty::devices, kAudioDeviceUnknown, [&] { log.push_back("second"); });
  third = directory->addListener(AudioProperty::devices, kAudioDeviceUnknown, [&] { log.push_back("third"); });
  AudioDirectoryState state;
  state.devices = {device(1, 1, 0)};
  directory->replace(state);
  main.runUntilIdle();
  // "second" was removed before its turn and "added" has to wait for the next change, while
  // "third" is not skipped by the removals.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "third"}));
  state.devices.clear();
  directory->replace(state);
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "third", "third", "added"}));
  // "third" and "added" are left.
  EXPECT_EQ(directory->listenerCount(), 2u);
}

TEST_F(DirectoryTest, NotificationsOfAGoneDirectoryDoNothing) {
  listen(AudioProperty::devices, kAudioDeviceUnknown, "devices");
  AudioDirectoryState state;
  state.devices = {device(1, 1, 0)};
  directory->replace(state);
  // The notification is already queued when the fixture lets go of the directory. The executor
  // still runs it, and it must find the directory gone and call no listener.
  directory.reset();
  main.runUntilIdle();
  EXPECT_TRUE(log.empty());
}

}  // namespace
