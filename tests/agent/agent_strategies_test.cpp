/*
 * Tests the agent strategy record and the window commands built on it. The reader accepts either
 * an object or a four-element array and reports only the first problem it meets. The writer emits
 * the members in a fixed order with the rules compact. The fixture then drives the save, list,
 * delete and run commands through the same dispatcher the window uses, and the stored list
 * persists across calls within one test. Each command's reply is checked by its resolve or reject
 * outcome, its text, and the log lines it leaves.
 */
#include "agent/agent_strategies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/window_dispatcher.hpp"
#include "engine/scan_fixture.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {
namespace {

// The cases fix which problem wins. In an array, elements are type-checked by position before the
// length is judged, so [1,"A"] reports the integer. In an object, present members are checked in
// ascending key order before any missing one is named, and missing ones are named in declared
// order: id, name, enabled, rules. Extra object members are ignored, but a fifth array element is
// not.
TEST(AgentStrategyReader, ReadsBothFormsAndNamesTheFirstProblem) {
  struct Case {
    const char* what;
    Json value;
    std::string failure;  // empty: read
  } cases[] = {
      {"object", Json::parse(R"({"id":"a","name":"A","enabled":true,"rules":{"x":1}})"), ""},
      {"object with other members", Json::parse(R"({"id":"a","name":"A","enabled":true,"rules":1,"note":[]})"), ""},
      {"array of four", Json::parse(R"(["a","A",true,{"x":1}])"), ""},
      {"empty id and name", Json::parse(R"(["","",false,null])"), ""},
      {"array of three", Json::parse(R"(["a","A",true])"),
       "invalid length 3, expected struct AgentStrategy with 4 elements"},
      {"empty array", Json::array(), "invalid length 0, expected struct AgentStrategy with 4 elements"},
      {"array of five", Json::parse(R"(["a","A",true,null,1])"), "invalid length 5, expected fewer elements in array"},
      {"array element of the wrong type comes before the length", Json::parse(R"([1,"A"])"),
       "invalid type: integer `1`, expected a string"},
      {"array flag as text", Json::parse(R"(["a","A","true",null])"),
       "invalid type: string \"true\", expected a boolean"},
      {"no rules", Json::parse(R"({"id":"a","name":"A","enabled":true})"), "missing field `rules`"},
      {"missing members in declared order", Json::parse(R"({"rules":null,"enabled":true})"), "missing field `id`"},
      {"keys are case-sensitive", Json::parse(R"({"ID":"a","name":"A","enabled":true,"rules":1})"),
       "missing field `id`"},
      {"flag as text", Json::parse(R"({"id":"a","name":"A","enabled":"true","rules":1})"),
       "invalid type: string \"true\", expected a boolean"},
      {"flag as number", Json::parse(R"({"id":"a","name":"A","enabled":1,"rules":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"id as number", Json::parse(R"({"id":5,"name":"A","enabled":true,"rules":1})"),
       "invalid type: integer `5`, expected a string"},
      {"name as null", Json::parse(R"({"id":"a","name":null,"enabled":true,"rules":1})"),
       "invalid type: null, expected a string"},
      {"present members in ascending key order", Json::parse(R"({"name":1,"id":2,"enabled":"no"})"),
       "invalid type: string \"no\", expected a boolean"},
      {"a wrong member before a missing one", Json::parse(R"({"name":1.5})"),
       "invalid type: floating point `1.5`, expected a string"},
      {"text", Json("x"), "invalid type: string \"x\", expected struct AgentStrategy"},
      {"integer", Json(5), "invalid type: integer `5`, expected struct AgentStrategy"},
      {"null", Json(nullptr), "invalid type: null, expected struct AgentStrategy"},
      {"boolean", Json(true), "invalid type: boolean `true`, expected struct AgentStrategy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome<AgentStrategy> read = agent_strategy_from_value(c.value);
    // An empty expected failure means the value must read; otherwise the error text must match
    // exactly.
    if (c.failure.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.failure);
    }
  }
  // Both forms give the same record.
  Outcome<AgentStrategy> array = agent_strategy_from_value(Json::parse(R"(["a","A",true,{"x":[1]}])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(serialize_agent_strategy(array.value()),
            serialize_agent_strategy(
                agent_strategy_from_value(Json::parse(R"({"rules":{"x":[1]},"enabled":true,"name":"A","id":"a"})"))
                    .value()));
}

TEST(AgentStrategyForm, DeclaredOrderWithRulesCompactAndSorted) {
  // The name holds quotes and the rules hold keys out of order, unsorted nested objects, a null
  // and a non-ASCII letter, so one string checks escaping, key sorting at every depth and that ü
  // is written as raw UTF-8.
  AgentStrategy strategy{"s-1", "Momentum \"fast\"", false,
                         Json::parse(R"({ "z": null, "a": [1, {"d": 2, "c": 1.5}], "m": "ü" })")};
  // Top-level members follow declared order, not alphabetical order; only objects inside rules are
  // sorted.
  EXPECT_EQ(serialize_agent_strategy(strategy),
            R"({"id":"s-1","name":"Momentum \"fast\"","enabled":false,"rules":{"a":[1,{"c":1.5,"d":2}],"m":"ü","z":null}})");
  // Null rules are written as null rather than omitted.
  strategy.rules = nullptr;
  strategy.enabled = true;
  EXPECT_EQ(serialize_agent_strategy(strategy), R"({"id":"s-1","name":"Momentum \"fast\"","enabled":true,"rules":null})");
}

/// The strategy commands as the window calls them.
class AgentStrategies : public ScanTest {
 protected:
  // An empty account and empty market let the scan behind run_agent_strategy finish with "no
  // trades".
  void SetUp() override {
    ScanTest::SetUp();
    balances(Json::array());
    universe(Json::array());
  }

  // resolved tells which responder callback ran; value holds the payload either way, so a
  // rejection message compares like a success. If neither callback runs, the reply keeps these
  // defaults.
  struct Reply {
    bool resolved = false;
    Json value;
    /// The payload as the page receives it, members in the order given.
    std::string text;
  };

  Reply call(const std::string& name, const Json& args) {
    Reply reply;
    // The resolve side receives an OrderedJson, which keeps member order for text; value converts
    // it to Json for order-free comparisons. The reject side gets plain Json.
    CallResponder responder{[&](OrderedJson v) { reply = {true, Json(v), to_json_text(v)}; },
                            [&](Json v) { reply = {false, v, to_json_text(v)}; }};
    // invoke_handler returning false means no command has that name, which fails the test.
    EXPECT_TRUE(invoke_handler(ctx, name, args, responder)) << name;
    return reply;
  }

  // The record is wrapped under a strategy member, the argument name the refusal messages below
  // quote.
  Reply save(const Json& strategy) { return call("save_agent_strategy", Json{{"strategy", strategy}}); }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const Json& s : call("list_agent_strategies", Json::object()).value) ids.push_back(s.at("id"));
    return ids;
  }
};

// The first save of an id appends, a save of a known id replaces that record in place, and a
// delete removes it. Re-saving a deleted id appends it at the end.
TEST_F(AgentStrategies, ListKeepsTheOrderFirstSavedThroughReplaceAndDelete) {
  // With nothing saved, the list is an empty array.
  EXPECT_EQ(call("list_agent_strategies", Json::object()).value, Json::array());
  EXPECT_EQ(save(Json::parse(R"({"id":"a","name":"Alpha","enabled":true,"rules":{"max":3}})")).value, "Strategy Alpha saved");
  EXPECT_EQ(save(Json::parse(R"(["b","Beta",true,null])")).value, "Strategy Beta saved");
  EXPECT_EQ(save(Json::parse(R"(["c","Gamma",false,[1,2]])")).value, "Strategy Gamma saved");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b", "c"}));

  // The same id again replaces the record in its place, every field.
  EXPECT_EQ(save(Json::parse(R"({"id":"b","name":"Beta 2","enabled":false,"rules":{"z":1,"a":2}})")).value,
            "Strategy Beta 2 saved");
  // Each record in its declared member order; objects inside the rules in ascending order.
  EXPECT_EQ(call("list_agent_strategies", Json::object()).text,
            R"([{"id":"a","name":"Alpha","enabled":true,"rules":{"max":3}},)"
            R"({"id":"b","name":"Beta 2","enabled":false,"rules":{"a":2,"z":1}},)"
            R"({"id":"c","name":"Gamma","enabled":false,"rules":[1,2]}])");

  // The reply and log line use the stored name, not the id.
  EXPECT_EQ(call("delete_agent_strategy", Json{{"id", "a"}}).value, "Strategy Alpha deleted");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "c"}));
  // A second delete of the same id is rejected and, per the log check below, adds no line.
  Reply missing = call("delete_agent_strategy", Json{{"id", "a"}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value, "Strategy not found");
  EXPECT_EQ(save(Json::parse(R"(["a","Alpha",true,null])")).value, "Strategy Alpha saved");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "c", "a"}));

  // One log line per successful save or delete, carrying the name as saved at that time.
  EXPECT_EQ(logged(), (std::vector<std::string>{"Strategy saved: Alpha", "Strategy saved: Beta", "Strategy saved: Gamma",
                                                "Strategy saved: Beta 2", "Strategy deleted: Alpha",
                                                "Strategy saved: Alpha"}));
}

TEST_F(AgentStrategies, AnUnreadableStrategyIsRefusedBeforeTheBody) {
  // The reader's error comes back prefixed with the argument and command names, and the command
  // body never runs. The checks below show nothing was stored or logged.
  Reply refused = save(Json::parse(R"({"id":"a","name":"A","enabled":"true","rules":null})"));
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value,
            "invalid args `strategy` for command `save_agent_strategy`: invalid type: string \"true\", expected a boolean");
  refused = save(Json::parse(R"(["a","A",true])"));
  EXPECT_EQ(refused.value,
            "invalid args `strategy` for command `save_agent_strategy`: invalid length 3, expected struct AgentStrategy "
            "with 4 elements");
  EXPECT_EQ(call("list_agent_strategies", Json::object()).value, Json::array());
  EXPECT_TRUE(logged().empty());
}

// A strategy with enabled false still runs when asked; one run makes exactly one tickers request.
TEST_F(AgentStrategies, RunningScansOnceWhateverTheFlag) {
  ASSERT_TRUE(save(Json::parse(R"(["off","Sleepy",false,{"only":"BTC"}])")).resolved);
  fake.clear_requests();
  // Replacing the log with a fresh list of 200 drops the save line, so only the run's lines are
  // compared.
  ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });

  Reply ran = call("run_agent_strategy", Json{{"id", "off"}});
  EXPECT_TRUE(ran.resolved);
  EXPECT_EQ(ran.value, "Strategy Sleepy executed: Analyzed signals: no trades");
  EXPECT_EQ(fake.requests_to(kTickersPath).size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{"Strategy Sleepy completed: Analyzed signals: no trades"});

  // The scan's failure comes back under the strategy's name, and is logged the same.
  store().remove("api_keys");
  ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });
  Reply failed = call("run_agent_strategy", Json{{"id", "off"}});
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value, "Strategy Sleepy failed: No API keys configured. Add keys in Settings.");
  EXPECT_EQ(logged(), std::vector<std::string>{"Strategy Sleepy failed: No API keys configured. Add keys in Settings."});

  ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });
  fake.clear_requests();
  // Ids compare case-sensitively, so "Off" does not find "off", and the miss makes no request and
  // logs nothing.
  Reply unknown = call("run_agent_strategy", Json{{"id", "Off"}});
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.value, "Strategy not found");
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace korvex::testing
