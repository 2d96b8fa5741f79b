#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ZozoridOziza::ReplyUnboundNotice {

// What an assistant reads when its node refuses a reply: the reply tool answers only the last message
// the conversation took in before the call (the one its turn began with, or one taken in while the
// turn ran), and the record does not show that one as a message that still waits for its answer (the
// record is not written yet, the last message was the person's own, typed at the turn's start or while
// it ran, or the message has its answer already). Nothing was sent. The way out names only tools and
// arguments the assistant has: the reply tool again, only where the last message was one of Corvane's
// still waiting (its record may be late), or else the send tool with the waiting message's event id,
// which the words list and "corvane.message.get" reads.
inline constexpr std::string_view text =
    "Corvane no sabe a qué mensaje en espera responde esta respuesta: corvane.message.reply solo responde al "
    "último mensaje que recibiste antes de llamarla, y ese mensaje es de la persona, ya tiene respuesta, o la "
    "conversación aún no lo muestra. No se ha enviado nada. Si ese último mensaje es de Corvane y aún no tiene "
    "respuesta, vuelve a llamar a corvane.message.reply dentro de unos segundos. Si es de la persona, o para "
    "responder a otro mensaje, lee con corvane.message.get (contract_version 1, message_id: su id de evento) "
    "su dizevu_id y su sender_ai_id, y llama a corvane.message.send con contract_version 1, un request_id nuevo "
    "(32 cifras hexadecimales en minúscula), ese dizevu_id, recipient_ai_ids con ese sender_ai_id, tu body y "
    "reply_to_event_id: su id de evento.";

// `text`, then the event ids of the messages that wait for their answer in the conversation (oldest
// first), or that none waits.
inline std::string words(const std::vector<std::string>& waitingEventIDs) {
  std::string result(text);
  if (waitingEventIDs.empty()) return result + " Ningún mensaje espera respuesta en esta conversación.";
  result += " Esperan respuesta en esta conversación, del más antiguo al más reciente, los mensajes con id de evento: ";
  for (std::size_t index = 0; index < waitingEventIDs.size(); ++index) {
    if (index > 0) result += ", ";
    result += waitingEventIDs[index];
  }
  return result + ".";
}

}  // namespace ZozoridOziza::ReplyUnboundNotice
