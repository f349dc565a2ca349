#pragma once
// A live language or voice change that no longer applies: the call ended, or
// a newer change began, while the web centre was answering. Nothing of it has
// been applied. It is a cancellation, so code that ends quietly on
// cancellation does so here too; the page reads its fixed text.

#include "platform/Errors.h"

class QuorvaneLiveSettingsChangeCancelled : public platform::CancellationError {
 public:
  static constexpr const char* kMessage = "翻译已结束或设置已变化，本次切换未生效";
  const char* what() const noexcept override { return kMessage; }
};
