// The link end to end over the in-process radio on the virtual clock.

#include "tests/support/headset/K7LinkEndToEnd.h"

namespace k7sim {

INSTANTIATE_TEST_SUITE_P(InProcessRadio, K7LinkEndToEnd,
                         ::testing::Values(K7LinkWorldMaker{"VirtualClock",
                                                            [] { return std::make_unique<K7SimulatedLinkWorld>(); }}),
                         K7LinkWorldMaker::nameOf);

}  // namespace k7sim
