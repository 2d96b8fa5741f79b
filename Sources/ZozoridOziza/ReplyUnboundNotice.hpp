#pragma once

#include <string_view>

namespace ZozoridOziza::ReplyUnboundNotice {

// What an assistant reads when its node cannot tell which message its reply answers: the message
// pushed last into its conversation is not yet in the conversation's record, or the conversation has
// moved on past it (a newer message, or the person's own prompt). Nothing was sent; the reply tool
// answers once the record shows the message, and any other message is answered by naming it.
inline constexpr std::string_view text =
    "Corvane no sabe a qué mensaje responde esta respuesta: la conversación aún no muestra el último mensaje "
    "que Corvane le entregó, o ya ha pasado a otro. No se ha enviado nada. Si respondes a ese último mensaje, "
    "vuelve a llamar a corvane.message.reply dentro de unos segundos; para responder a otro mensaje, usa "
    "corvane.message.send con su reply_to_event_id.";

}  // namespace ZozoridOziza::ReplyUnboundNotice
