#pragma once

#include <cstddef>
#include <functional>
#include <map>

namespace ZozoridOziza {

// The change announcement of an observable model: every subscriber hears of a change of a published
// field before the field takes its new value. Main thread only.
class ObjectWillChange {
 public:
  using Token = std::size_t;

  Token subscribe(std::function<void()> observer) {
    const Token token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
  }
  void unsubscribe(Token token) { observers_.erase(token); }

  void send() const {
    // A copy, so that an observer may unsubscribe while it is told.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
  }

 private:
  std::map<Token, std::function<void()>> observers_;
  Token next_ = 0;
};

}  // namespace ZozoridOziza
