/*
 * Checks that writing each message leaves out its zero fields and that parsing the written text
 * gives back every field, including the largest uint64 id. It then checks that unknown keys are
 * accepted while a negative id and a bare JSON string are rejected.
 */
#include "agent/protocol/ws_message.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zenu::protocol {
namespace {

TEST(WSMessage, ZeroFieldsAreLeftOutAndReadBack) {
  struct Case {
    WSMessage msg;
    std::string json;
  };
  for (const auto& c : std::vector<Case>{
           {{"new_jobs", 0, 0, ""}, R"({"type":"new_jobs"})"},
           {{"print_job", 41, 0, ""}, R"({"type":"print_job","job_id":41})"},
           {{"remote_command", 0, 18446744073709551615ull, "clear_queue"},
            R"({"type":"remote_command","id":18446744073709551615,"command":"clear_queue"})"},
       }) {
    json::Writer w;
    c.msg.WriteJSON(w);
    EXPECT_EQ(w.str(), c.json);
    auto back = ParseWSMessage(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->Type, c.msg.Type);
    EXPECT_EQ(back->JobID, c.msg.JobID);
    EXPECT_EQ(back->ID, c.msg.ID);
    EXPECT_EQ(back->Command, c.msg.Command);
  }
  // Unknown keys are ignored; a negative id does not fit.
  EXPECT_TRUE(ParseWSMessage(R"({"type":"x","extra":[1]})"));
  // -1 cannot be decoded into the unsigned ID, so the whole parse fails.
  EXPECT_FALSE(ParseWSMessage(R"({"type":"remote_command","id":-1})"));
  // A JSON string is neither null nor an object, so ParseWSMessage refuses it.
  EXPECT_FALSE(ParseWSMessage("\"print_job\""));
}

}  // namespace
}  // namespace zenu::protocol
