#pragma once

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/Executing.hpp"

namespace ZozoridOziza::Views {

// The main thread's executor: posted work runs on the Qt main thread, in order, from its event loop.
// Posting after the application object is gone, or once the main thread was closed, drops the work.
class QtMainExecutor final : public Executing {
 public:
  void post(std::function<void()> work) override;

  // The event loop has ended and runs no more work: what waits for it is dropped now, on the main
  // thread, and what is posted from now on is dropped where it is posted. Work may hold what owns a
  // thread (a set-up attempt's model, its executor): that thread goes with it instead of waiting,
  // idle, for a loop that will never run it.
  static void closeMainThread();
};

// The general pasteboard: the Qt clipboard (and, on X11, nothing else: the selection is left alone).
class QtPasteboard final : public PasteboardWriting {
 public:
  void clearContents() override;
  void setString(const std::string& text) override;
};

}  // namespace ZozoridOziza::Views
