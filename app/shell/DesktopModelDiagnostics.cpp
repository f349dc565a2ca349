// The audio diagnostics entry that follows every headset change. The
// recorder and its file come with the diagnostics themselves; until then an
// entry is not kept. An entry starts from `snapshot()`, which after a headset
// change is the state just published, so that it costs no second state.

#include "app/shell/DesktopModel.h"

void DesktopModel::recordDiagnostics() {}
