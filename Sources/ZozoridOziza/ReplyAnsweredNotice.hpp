#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace ZozoridOziza {

// The answer a message already has, as the node that refuses another one knows it: the request id it
// was prepared under and its resource id (the answer's own event, as the reply's result named it),
// each where the node still holds it, and whether the node saw the relay take it. A message answered
// by naming it in a send has no request id here; one whose record has gone has neither.
struct EarlierReply {
  std::optional<std::string> requestID;
  std::optional<std::string> resourceID;
  bool seenOut = true;

  bool operator==(const EarlierReply&) const = default;
};

// The reply tool's refusal of a second answer to the message its conversation answers: that message
// has an answer already (other words under its one request id, or an answer the node recorded), and
// nothing of this call left the device.
class ReplyAlreadyAnswered : public std::exception {
 public:
  explicit ReplyAlreadyAnswered(EarlierReply earlier) : earlier_(std::move(earlier)) {}

  const EarlierReply& earlier() const { return earlier_; }
  const char* what() const noexcept override { return "reply already answered"; }

 private:
  EarlierReply earlier_;
};

// What an assistant reads when its node refuses a reply because the message already has one: that
// answer, by the ids the node knows (none invented), and that nothing new was sent. An answer the
// node never saw leave is told as unknown, with the one call that both tells and finishes it: the
// same reply again, which goes out under the same request id and so at most once.
namespace ReplyAnsweredNotice {

inline std::string words(const EarlierReply& earlier) {
  std::string ids;
  if (earlier.requestID) ids = "request_id " + *earlier.requestID;
  if (earlier.resourceID) ids += (ids.empty() ? "" : ", ") + ("resource_id " + *earlier.resourceID);
  const std::string named = ids.empty() ? std::string() : " (" + ids + ")";
  if (earlier.seenOut) {
    return "Ese mensaje ya tiene respuesta" + named +
           ": no se ha enviado nada nuevo, porque cada mensaje se responde una sola vez.";
  }
  return "Ese mensaje ya tiene otra respuesta preparada" + named +
         ", y Corvane no sabe si ha salido: no se ha enviado nada nuevo, porque cada mensaje se responde una sola "
         "vez. Para saberlo, y para que salga si aún no salió, vuelve a llamar a corvane.message.reply con el mismo "
         "texto de esa respuesta.";
}

}  // namespace ReplyAnsweredNotice

}  // namespace ZozoridOziza
