// The local audio-path test's hold on the model: the running test's audio and
// the external-audio claim it takes. Only the test gives its own claim back,
// so a claim the page took after a disconnect ended the test stays the page's.
// The test's commands ("checkAudioPathAsync") are DesktopAudioPathCheck.cpp.

#include <utility>

#include "app/shell/DesktopModel.h"

void DesktopModel::beginAudioPathTest(std::shared_ptr<DesktopConversationAudio> audio) {
  testAudio = std::move(audio);
  testPeak = 0;
  testToken = claimExternalAudio();
}

bool DesktopModel::endAudioPathTest(const std::shared_ptr<DesktopConversationAudio>& audio) {
  if (!testAudio || (audio && audio != testAudio)) return false;
  auto ending = std::exchange(testAudio, nullptr);
  auto token = std::exchange(testToken, {});
  ending->stop();
  releaseExternalAudio(token);
  return true;
}
