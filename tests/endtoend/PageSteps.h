#pragma once
// The steps that every end-to-end scenario takes on the page the way its
// user does, and the screenshots they keep.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/endtoend/ApplicationFixture.h"
// After the project's headers: the X11 headers it pulls in define plain words such as Status.
#include "tests/application/Screenshots.h"

namespace endtoend {

// Signs in to the demo world's centre as a demo account (the world takes any).
inline void signIn(Page& page, const std::string& center) {
  ASSERT_TRUE(page.waitFor("!document.querySelector('#screen-signin').hidden")) << "no sign-in screen";
  page.type("#signin-user", "demo-user");
  page.type("#signin-org", "demo-org");
  page.type("#signin-token", "demo-token");
  page.type("#signin-center", center);
  page.click("#signin-submit");
  ASSERT_TRUE(page.waitFor("!document.querySelector('#nav').hidden")) << page.text("#screen-signin");
}

// Connects the one headset whose adapter is plugged in.
inline void connectHeadset(Page& page) {
  page.click("#nav-headset");
  ASSERT_TRUE(page.waitFor("!document.querySelector('#headset-connect').disabled")) << page.text("#screen-headset");
  page.click("#headset-connect");
  ASSERT_TRUE(page.waitFor("document.querySelector('#headset-state').dataset.state === 'ready'", 60))
      << page.text("#screen-headset");
}

// The live session's identifier, as the lanes were opened with it.
inline std::string sessionID(World& world) {
  for (const auto& connection : world->cloud().connections()) {
    const std::string prefix = "/ws/live-translation/";
    const std::string& target = connection.opening.target;
    if (target.starts_with(prefix)) return target.substr(prefix.size(), target.find('/', prefix.size()) - prefix.size());
  }
  return {};
}

// Keeps the visible page as a test artefact and compares it with the
// screen's checked-in reference, tolerantly: what differs from run to run
// (the centre's port, clocks, timestamps, levels) is a small share of it.
// QUORVANE_UPDATE_REFERENCES=1 writes the shots as the new references.
inline void screenshot(Page& page, const std::string& name) {
  const std::filesystem::path shot = std::filesystem::path(QUORVANE_ARTEFACTS) / (name + ".png");
  ASSERT_TRUE(page.snapshot(shot)) << name;
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  ASSERT_TRUE(pixels) << name;
  auto comparison = application_testing::matchesReference(pixels, name);
  g_object_unref(pixels);
  EXPECT_TRUE(comparison.same) << name << ": " << comparison.detail;
}

}  // namespace endtoend
