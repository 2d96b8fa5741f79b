#pragma once

#include <functional>
#include <memory>

class QString;

namespace RadedazAvu {

// The end of the display's server (a logout ends it with the session) as a quit. Qt's X11 platform
// meets a broken display connection at its next turn of the event loop, on the main thread, where it
// writes "The X11 connection broke (error N). Did the X11 server die?" as a warning and then calls
// `exit(1)`: no quit of the program would run, no node would be stopped, and a turn under way would be
// left started. Qt 6.4 offers no hook before that `exit` (the platform's own connection is read by a
// thread of its own, whose loss it hands to that very check), so the warning itself is the moment:
// a message handler that sees it on the main thread calls `onLoss` there, which must not return (it
// runs the quit's road without the event loop, whose every further turn would end the process, and
// ends the process itself). The handler passes every message on to the one installed before it.
// Create it on the main thread once the application object exists; at most one lives at a time, and
// its destruction puts the previous handler back.
class DisplayLoss {
 public:
  explicit DisplayLoss(std::function<void()> onLoss);
  ~DisplayLoss();
  DisplayLoss(const DisplayLoss&) = delete;
  DisplayLoss& operator=(const DisplayLoss&) = delete;

  // Whether a message is Qt's word that the display's connection broke ("The X11 connection broke
  // (error 1). Did the X11 server die?", and its later form "The X11 connection broke: … (code N)").
  static bool isLossMessage(const QString& message);
};

}  // namespace RadedazAvu
