#pragma once
// The headset link end to end over a K7LinkWorld: connected by serial, both
// microphone lanes delivered, translated speech carried down on both lanes,
// and the headset's own sound restored before the disconnect.
//
// A suite runs the cases over its own world by instantiating them, inside
// namespace k7sim, and linking k7_headset_link_end_to_end (the cases):
//
//   namespace k7sim {
//   INSTANTIATE_TEST_SUITE_P(OverMyLayer, K7LinkEndToEnd,
//                            ::testing::Values(K7LinkWorldMaker{"MyLayer", [] { return makeMyWorld(); }}),
//                            K7LinkWorldMaker::nameOf);
//   }

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "tests/support/headset/K7LinkWorld.h"

namespace k7sim {

struct K7LinkWorldMaker {
  std::string name;
  std::function<std::unique_ptr<K7LinkWorld>()> make;
  static std::string nameOf(const ::testing::TestParamInfo<K7LinkWorldMaker>& info) { return info.param.name; }
};
inline void PrintTo(const K7LinkWorldMaker& maker, std::ostream* os) { *os << maker.name; }

class K7LinkEndToEnd : public ::testing::TestWithParam<K7LinkWorldMaker> {
 protected:
  void SetUp() override { world = GetParam().make(); }

  std::unique_ptr<K7LinkWorld> world;
};

}  // namespace k7sim
