#pragma once

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/Executing.hpp"

namespace ZozoridOziza::Views {

// The main thread's executor: posted work runs on the Qt main thread, in order, from its event loop.
// Posting after the application object is gone drops the work.
class QtMainExecutor final : public Executing {
 public:
  void post(std::function<void()> work) override;
};

// The general pasteboard: the Qt clipboard (and, on X11, nothing else: the selection is left alone).
class QtPasteboard final : public PasteboardWriting {
 public:
  void clearContents() override;
  void setString(const std::string& text) override;
};

}  // namespace ZozoridOziza::Views
