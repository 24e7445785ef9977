// Support tickets: the list, a ticket's detail and messages, and the drafts and
// updates the UI sends.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct TicketRecord {
  std::int64_t id = 0;
  std::string created_at;
  std::string title;
  std::string form_data;  // the ticket's text
  std::string status;
};

// "work_order" of a new ticket.
struct TicketDraft {
  std::string title;
  std::string form_data;
  std::string email;
};

// "update_work" of a reply or a close.
struct TicketUpdate {
  std::int64_t id = 0;
  std::string form_data;
  std::string status;
};

// The answer to a new ticket: its id is checked, nothing is kept.
struct TicketCreated {};

struct TicketMessage {
  std::string created_at;
  std::string rev_user_nick_name;  // tells the user's own messages from support's
  std::string content;
};

struct TicketDetail {
  std::int64_t w_id = 0;
  std::string create_date;
  std::string status;
  std::string title;
  std::vector<TicketMessage> form_date;  // spelt as the backend sends it
};

RecordResult<TicketRecord> readTicketRecord(const nlohmann::json& value);
RecordResult<TicketCreated> readTicketCreated(const nlohmann::json& value);
RecordResult<TicketMessage> readTicketMessage(const nlohmann::json& value);
RecordResult<TicketDetail> readTicketDetail(const nlohmann::json& value);

// List data: anything but a JSON list is an empty list.
RecordResult<std::vector<TicketRecord>> readTicketList(const nlohmann::json& data);
RecordResult<std::vector<TicketMessage>> readTicketMessageList(const nlohmann::json& data);

// {"id", "created_at", "title", "form_data", "status"}
nlohmann::ordered_json ticketRecordToJson(const TicketRecord& ticket);
// {"title", "form_data", "email", "photo": ""}
nlohmann::ordered_json ticketDraftToJson(const TicketDraft& draft);
// {"id", "form_data", "status"}
nlohmann::ordered_json ticketUpdateToJson(const TicketUpdate& update);

}  // namespace tarnix::ui
