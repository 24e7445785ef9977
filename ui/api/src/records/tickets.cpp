/*
 * Converts support tickets between JSON and records in both directions. Answers come in through
 * readers built on KeyReader, with readTicketMessage serving both the messages inside a
 * TicketDetail and a bare message list. Drafts and updates go out through separate writers, each
 * with just the keys its request carries. The key names differ between the shapes, such as id, wid
 * and w_id, so they cannot be swapped.
 */
#include "ui/api/records/tickets.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

RecordResult<TicketRecord> readTicketRecord(const nlohmann::json& value) {
  KeyReader keys(value);
  TicketRecord ticket;
  ticket.id = keys.requiredInt("id");
  ticket.created_at = keys.requiredText("created_at");
  ticket.title = keys.requiredText("title");
  ticket.form_data = keys.requiredText("form_data");
  ticket.status = keys.requiredText("status");
  return keys.finish(std::move(ticket));
}

RecordResult<TicketCreated> readTicketCreated(const nlohmann::json& value) {
  KeyReader keys(value);
  // The number is checked but dropped; TicketCreated is built empty, so the caller learns only
  // that the answer had the right form.
  keys.checked("wid", JsonKind::Int);
  return keys.finish(TicketCreated{});
}

RecordResult<TicketMessage> readTicketMessage(const nlohmann::json& value) {
  KeyReader keys(value);
  TicketMessage message;
  message.created_at = keys.requiredText("created_at");
  // The sender's name has to be text but is not kept; only rev_user_nick_name reaches the record.
  keys.checked("send_user_nick_name", JsonKind::Text);
  message.rev_user_nick_name = keys.requiredText("rev_user_nick_name");
  message.content = keys.requiredText("content");
  return keys.finish(std::move(message));
}

RecordResult<TicketDetail> readTicketDetail(const nlohmann::json& value) {
  KeyReader keys(value);
  TicketDetail detail;
  detail.w_id = keys.requiredInt("w_id");
  detail.create_date = keys.requiredText("create_date");
  detail.status = keys.requiredText("status");
  detail.title = keys.requiredText("title");
  // Despite its name this key holds the list of messages, not a date.
  detail.form_date = keys.optionalRecordList<TicketMessage>("form_date", readTicketMessage);
  return keys.finish(std::move(detail));
}

RecordResult<std::vector<TicketRecord>> readTicketList(const nlohmann::json& data) {
  return readRecordList<TicketRecord>(data, readTicketRecord);
}

RecordResult<std::vector<TicketMessage>> readTicketMessageList(const nlohmann::json& data) {
  return readRecordList<TicketMessage>(data, readTicketMessage);
}

nlohmann::ordered_json ticketRecordToJson(const TicketRecord& ticket) {
  // Insertion order is kept in the output, here and in the two writers below.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = ticket.id;
  json["created_at"] = ticket.created_at;
  json["title"] = ticket.title;
  json["form_data"] = ticket.form_data;
  json["status"] = ticket.status;
  return json;
}

nlohmann::ordered_json ticketDraftToJson(const TicketDraft& draft) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["title"] = draft.title;
  json["form_data"] = draft.form_data;
  json["email"] = draft.email;
  // A fixed value: TicketDraft contributes nothing to this key.
  json["photo"] = "";
  return json;
}

// Sends the ticket's id with the new form data and status; the title is not part of an update.
nlohmann::ordered_json ticketUpdateToJson(const TicketUpdate& update) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = update.id;
  json["form_data"] = update.form_data;
  json["status"] = update.status;
  return json;
}

}  // namespace tarnix::ui
