#include "docs/docs.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace docs {
namespace {

using nlohmann::ordered_json;

// Goes after the path of each row outside /admin/: EveryOperationAsTabled looks up /club/rank with
// these four segments attached, but /admin/userInfo as it stands. The example values are literal
// text in the document's paths, so they must match exactly.
constexpr const char* kTail = "/278/818/1.2.14.86.155/350203";

// Every operation of the club API: path without the example tail, its body
// parameters in order ("name" integer and required; ":s" a text; "?" not
// required) and the definition its "200" reply refers to.
struct OperationRow {
  const char* path;
  // Words separated by blanks. The marks must come in the order ":s" then "?", because the test
  // strips the "?" from the end first: "uuid:s?" is an optional text named uuid.
  const char* params;
  // Without the "#/definitions/" prefix, which Ref adds.
  const char* reply;
};
// Rows are looked up by path, so their order is free, but the words within a row must follow the
// document's parameter order. Adding or removing a row also changes the count of 43 that
// EveryOperationAsTabled expects.
const OperationRow kOperations[] = {
    {"/admin/SendMsg", "phone", "admins.SendMsgRsp"},
    {"/admin/cancelop", "clubid uuid:s?", "admins.CancelopRsp"},
    {"/admin/closureClub", "clubid ban_msg:s? ban_promoter ban_reason:s", "admins.ClosureClubRsp"},
    {"/admin/createClub", "clubname:s userid union", "admins.CreateRsp"},
    {"/admin/dissolveClub", "clubid union", "admins.DissolveRsp"},
    {"/admin/opCard", "clubid opuser num type", "admins.OpCardRsp"},
    {"/admin/opClosureGame", "clubid type ban_msg:s? ban_promoter ban_reason:s", "admins.OpClosureGameRsp"},
    {"/admin/propx", "game_user_id number dataid user_id region user_status", "admins.PropxRsp"},
    {"/admin/replaceManage", "clubid userid", "admins.ReplaceManageRsp"},
    {"/admin/userInfo", "userid", "admins.UserInfoRsp"},
    {"/club/changeGetui", "club_friends_id open", "club.ChangeGetuiRsp"},
    {"/club/changeUserInfo", "hdavatarurl:s avatarurl:s sex username:s", "club.ChangeUserInfoRsp"},
    {"/club/create", "hdavatarurl:s avatarurl:s sex username:s clubname:s cardnum cate union", "club.GroupAddRsp"},
    {"/club/dissolve", "id union", "club.DissolveRsp"},
    {"/club/exit", "id username union", "club.ExitRsp"},
    {"/club/info", "id union", "club.InfoRsp"},
    {"/club/init", "", "club.InitRsp"},
    {"/club/join", "hdavatarurl:s avatarurl:s sex username:s club_friends_id inviter_game_user_id? type union",
     "club.JoinRsp"},
    {"/club/rank", "clubid", "club.RankRsp"},
    {"/club/rename", "clubid name:s", "club.ReNameRsp"},
    {"/clubBlack/list", "clubid", "black.ListRsp"},
    {"/clubBlack/setting", "type:s op_userid clubid", "black.SettingRsp"},
    {"/clubMember/apply", "applyid clubid", "member.ApplyRsp"},
    {"/clubMember/applyList", "club_friends_id", "member.ApplyListRsp"},
    {"/clubMember/autoSale", "game_user_id clubid switch", "member.AutoSaleRsp"},
    {"/clubMember/batchDel", "isexit manage_id game_user_ids:s clubid", "member.BatchDelRsp"},
    {"/clubMember/del", "del_userid clubid", "member.DelRsp"},
    {"/clubMember/getInviter", "clubid op_userid", "member.InviterRsp"},
    {"/clubMember/info", "isjoin clubid game_user_id", "member.InfoRsp"},
    {"/clubMember/inviterList", "clubid inviter_game_user_id isexit", "member.InvListRsp"},
    {"/clubMember/list", "clubid lastid", "member.ListRsp"},
    {"/clubMember/manageList", "clubid", "member.ManageListRsp"},
    {"/clubMember/remark", "game_user_id clubid remark:s", "member.RemarkRsp"},
    {"/clubMember/setManage", "club_friends_id op_game_user_id type", "member.SetManageRsp"},
    {"/clubMember/setPurview",
     "club_friends_id op_game_user_id member_purview? physical_purview? getui_purview? guize_purview? "
     "manage_purview? create_mw_group?",
     "member.SetPurviewRsp"},
    {"/clubMember/unapply", "applyid clubid", "member.UnApplyRsp"},
    {"/clubMember/userbrisk", "clubid union", "member.OpenTimeRsp"},
    {"/clubRecord/myPlay", "clubid start_time lastid", "record.MyPlayRsp"},
    {"/clubRecord/playList", "clubid start_time auth lastid", "record.PlayListRsp"},
    {"/getui/gameSend", "club_friends_id game_user_id? cmd:s type:s game:s rounds:s persons:s? rule:s cids:s?",
     "getui.GameSendRsp"},
    {"/getui/send", "club_friends_id game_user_id? cmd:s type:s", "getui.SendRsp"},
    {"/getui/shareGameList", "clubid", "getui.GameListRsp"},
    {"/getui/shareList", "clubid", "getui.ListRsp"},
};

// The records replies carry: "name:kind" in order, kinds i (integer),
// s (string), o (object), [i] (list of integers), [X] (list of definition X).
const std::map<std::string, std::string> kRecords = {
    {"admins.CreateData", "clubid:i"},
    {"admins.MsgData", "code:s"},
    {"admins.UserData", "appid:i avatar:s chanelid:i city:i devicecode:s nickname:s"},
    {"black.ListData", "avatar:s game_user_id:i nickname:s sex:i"},
    {"club.GroupAddData",
     "club_id:i friend_manage_max:i friend_user_max:i union:i union_manage_max:i union_user_max:i"},
    {"club.InfoData", ""},
    {"club.InitData", "club_ids:[i] limitdata:o"},
    {"club.JoinData", "manage_ids:[i]"},
    {"club.RankData", "month_title:s mounthPalyers:[club.RankPalyers] weakPalyers:[club.RankPalyers] weak_title:s"},
    {"club.RankPalyers", "avatar:s id:i inning:i nickname:s rank:i sex:i"},
    {"getui.GameListData", "cooling:i list:[getui.ShareGameUser] manage:i total_times:i"},
    {"getui.ListData", "cooling:i list:[getui.ShareUsers] manage:i total_times:i"},
    {"getui.GameSendData", "cooling:i times:i"},
    {"getui.SendData", "cooling:i times:i"},
    {"getui.ShareGameUser", "avatar:s cooling:i game_user_id:i nickname:s sex:i"},
    {"getui.ShareUsers", "avatar:s cooling:i game_user_id:i nickname:s sex:i"},
    {"member.ApplyData", "apply_type:i"},
    {"member.ApplyListData", "list:[models.ClubFriendJoin]"},
    {"member.InfoData", "avatar:s club_id:i game_user_id:i nickname:s sex:i"},
    {"member.InvListData", "list:[member.UserInv] total:i"},
    {"member.InviterData", "inviter_game_user_id:i inviter_nickname:s"},
    {"member.ListData", "inviter_count:i lastid:i list:[member.UserM] user_total:i"},
    {"member.ManageListData", "list:[models.UserManage] user_total:i"},
    {"member.UserInv",
     "avatar:s game_user_id:i inviter_nickname:s nickname:s old_inviter_game_user_id:i remark:s sex:i"},
    {"member.UserM",
     "avatar:s club_id:i game_user_id:i inviter_avatar:s inviter_game_user_id:i inviter_nickname:s inviter_sex:i "
     "is_manage:i manage_purview:i nickname:s open_time:s purview:i remark:s sex:i"},
    {"models.ClubFriendJoin",
     "apply_time:s avatar:s club_id:i game_user_id:i id:i inviter_game_user_id:i inviter_nickname:s join_type:i "
     "manage_game_user_id:i manage_id:i nickname:s op_userid:i origin_club_id:i sex:i status:i"},
    {"models.GameFriendInfo", "in_club:i inviter_id:i re:i score:i"},
    {"models.GameRoom",
     "begin_time:s club_friends_id:i color:i create_time:s end_time:s expendCount:i game_id:i game_name:s gdr:i "
     "hashcode:s info:[models.GameFriendInfo] lastid:i layer:i leave:i own:i persons:i reason:i recordid:i "
     "room_key:i roomindex:i rounds:s tag:i uuid:s"},
    {"models.UserManage",
     "avatar:s create_mw_group:i created_at:s exit:i game_user_id:i getui_purview:i guize_purview:i "
     "inviter_count:i manage_purview:i member_purview:i nickname:s physical_purview:i remark:s sex:i"},
    {"record.MyPlayData", "data:[models.GameRoom] manage_game_user_id:i re:o total_expend:i total_room:i union:i"},
    {"record.PlayListData", "data:[models.GameRoom] manage_game_user_id:i re:o total_expend:i total_room:i union:i"},
};

const char* const kRepliesWithoutData[] = {
    "admins.CancelopRsp",      "admins.ClosureClubRsp",  "admins.DissolveRsp",      "admins.OpCardRsp",
    "admins.OpClosureGameRsp", "admins.PropxRsp",        "admins.ReplaceManageRsp", "black.SettingRsp",
    "club.ChangeGetuiRsp",     "club.ChangeUserInfoRsp", "club.DissolveRsp",        "club.ExitRsp",
    "club.ReNameRsp",          "member.AutoSaleRsp",     "member.BatchDelRsp",      "member.DelRsp",
    "member.OpenTimeRsp",      "member.RemarkRsp",       "member.SetManageRsp",     "member.SetPurviewRsp",
    "member.UnApplyRsp",
};

// Replies with `data`, and what it holds.
const std::map<std::string, std::string> kRepliesWithData = {
    {"admins.CreateRsp", "admins.CreateData"},   {"admins.SendMsgRsp", "admins.MsgData"},
    {"admins.UserInfoRsp", "admins.UserData"},   {"black.ListRsp", "[black.ListData]"},
    {"club.GroupAddRsp", "club.GroupAddData"},   {"club.InfoRsp", "club.InfoData"},
    {"club.InitRsp", "club.InitData"},           {"club.JoinRsp", "club.JoinData"},
    {"club.RankRsp", "club.RankData"},           {"getui.GameListRsp", "getui.GameListData"},
    {"getui.GameSendRsp", "getui.GameSendData"}, {"getui.ListRsp", "getui.ListData"},
    {"getui.SendRsp", "getui.SendData"},         {"member.ApplyListRsp", "member.ApplyListData"},
    {"member.ApplyRsp", "member.ApplyData"},     {"member.InfoRsp", "member.InfoData"},
    {"member.InvListRsp", "member.InvListData"}, {"member.InviterRsp", "member.InviterData"},
    {"member.ListRsp", "member.ListData"},       {"member.ManageListRsp", "member.ManageListData"},
    {"record.MyPlayRsp", "record.MyPlayData"},   {"record.PlayListRsp", "record.PlayListData"},
};

// Splits at runs of white space and yields no empty words, so an empty text, such as the
// parameters of /club/init or the record club.InfoData, gives an empty list.
std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The prefix is 14 characters long; KindOf and EveryReferenceResolves cut it off again with
// substr(14), so all three must change together.
std::string Ref(const std::string& definition) { return "#/definitions/" + definition; }

// The kind letter of a property schema, in the notation of kRecords.
std::string KindOf(const ordered_json& schema) {
  // A direct reference comes back whole, prefix included, which is why EveryDefinitionAsTabled
  // compares it with Ref(data).
  if (schema.contains("$ref")) return schema["$ref"].get<std::string>();
  std::string type = schema.value("type", "");
  if (type == "integer") return "i";
  if (type == "string") return "s";
  if (type == "object") return "o";
  if (type == "array") {
    const ordered_json& items = schema["items"];
    // Inside a list the prefix is dropped to match the tables: items that refer to
    // "#/definitions/member.UserM" give "[member.UserM]".
    if (items.contains("$ref")) return "[" + items["$ref"].get<std::string>().substr(14) + "]";
    // Items without a reference are named by the same rules, so a list of integers becomes "[i]".
    return "[" + KindOf(items) + "]";
  }
  // No kind in the tables starts with a question mark, so an unexpected type fails the comparison
  // and shows its name in the message: boolean gives "?boolean".
  return "?" + type;
}

// The keys come in document order only because the type is ordered_json; nlohmann's default json
// would return them sorted, and the order checks built on this would lose their meaning.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Walks the whole tree depth first and appends to `refs` without clearing it. Repeats are kept: a
// definition referred to twice is listed twice.
void CollectRefs(const ordered_json& j, std::vector<std::string>& refs) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      // The key alone decides, wherever it occurs. Its value is taken as the reference text and
      // not searched any further.
      if (k == "$ref") refs.push_back(v.get<std::string>());
      else CollectRefs(v, refs);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) CollectRefs(v, refs);
  }
}

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = swaggerInfo; }
  // GoogleTest runs this even after a failed ASSERT in the test body, so changed header values do
  // not leak into the next test.
  void TearDown() override { swaggerInfo = saved_; }

  static ordered_json Parse(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw, which the
    // next line turns into a test failure.
    ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. The caller gets the discarded value and goes on.
    EXPECT_FALSE(j.is_discarded()) << "the rendered document is not JSON";
    return j;
  }

  SwaggerInfo saved_;
};

TEST_F(DocsTest, TemplateHoldsTheSixActionsAndNoOthers) {
  std::string_view t = DocTemplate();
  // A coarse lower bound that catches an empty or badly truncated template.
  EXPECT_GT(t.size(), 100000u);
  size_t opens = 0;
  // Moves on by two after each hit so that the same pair of braces is not counted twice.
  for (size_t at = 0; (at = t.find("{{", at)) != std::string_view::npos; at += 2) ++opens;
  // Each of the six texts below contains one opening pair. Six pairs in all, with each text found,
  // leave no room for another action.
  EXPECT_EQ(opens, 6u);
  for (const char* action : {"\"schemes\": {{ marshal .Schemes }},", "\"{{.Description}}\"", "\"{{.Title}}\"",
                             "\"{{.Version}}\"", "\"{{.Host}}\"", "\"{{.BasePath}}\""}) {
    EXPECT_NE(t.find(action), std::string_view::npos) << action;
  }
}

TEST_F(DocsTest, InitialValuesRenderTheHeader) {
  EXPECT_EQ(swaggerInfo.Version, "0.1");
  EXPECT_EQ(swaggerInfo.Host, "");
  EXPECT_EQ(swaggerInfo.BasePath, "/v1");
  EXPECT_TRUE(swaggerInfo.Schemes.empty());
  EXPECT_EQ(swaggerInfo.Title, "亲友圈 API");
  EXPECT_EQ(swaggerInfo.Description, "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分");

  std::string text = ReadDoc();
  EXPECT_EQ(text.rfind("{\n    \"schemes\": [],\n", 0), 0u) << text.substr(0, 40);
  ordered_json doc = Parse(text);
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath", "paths", "definitions"}));
  EXPECT_EQ(doc["schemes"], ordered_json::array());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "/v1");
  const ordered_json& info = doc["info"];
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"description", "title", "contact", "license", "version"}));
  EXPECT_EQ(info["description"], swaggerInfo.Description);
  EXPECT_EQ(info["title"], "亲友圈 API");
  EXPECT_EQ(info["contact"], ordered_json::object());
  EXPECT_EQ(info["license"], ordered_json::object());
  EXPECT_EQ(info["version"], "0.1");
}

TEST_F(DocsTest, HeaderValuesFollowTheRecord) {
  // One line feed in the middle and one at the very end, so that the replacement has to go on
  // after its first hit and cope with a match on the last character.
  swaggerInfo.Description = "第一行\n第二行\n";
  swaggerInfo.Schemes = {"https"};
  swaggerInfo.Host = "club.example.com";
  swaggerInfo.BasePath = "/v2";
  swaggerInfo.Version = "1.3";
  std::string text = ReadDoc();
  // The line feeds reach the text as backslash-n; the record keeps them.
  EXPECT_NE(text.find("\"description\": \"第一行\\n第二行\\n\","), std::string::npos);
  // RenderDoc takes its SwaggerInfo by value and escapes only that copy. Escaping in place would
  // make a second ReadDoc start from altered text.
  EXPECT_EQ(swaggerInfo.Description, "第一行\n第二行\n");
  EXPECT_EQ(text.rfind("{\n    \"schemes\": [\"https\"],\n", 0), 0u) << text.substr(0, 40);

  ordered_json doc = Parse(text);
  EXPECT_EQ(doc["schemes"], ordered_json::array({"https"}));
  // The JSON parser turns the escapes back into line feeds, so a reader of the document sees the
  // original description.
  EXPECT_EQ(doc["info"]["description"], "第一行\n第二行\n");
  EXPECT_EQ(doc["host"], "club.example.com");
  EXPECT_EQ(doc["basePath"], "/v2");
  EXPECT_EQ(doc["info"]["version"], "1.3");

  // Changed after an earlier ReadDoc on purpose: the new list shows only if each call renders
  // again. Two entries also cover the separator in the marshalled list.
  swaggerInfo.Schemes = {"http", "https"};
  EXPECT_EQ(Parse(ReadDoc())["schemes"], ordered_json::array({"http", "https"}));
}

TEST_F(DocsTest, EveryOperationAsTabled) {
  ordered_json doc = Parse(ReadDoc());
  const ordered_json& paths = doc["paths"];
  ASSERT_EQ(std::size(kOperations), 43u);
  // The row paths are all different, so an equal count together with every row being found below
  // means that the document has no path outside the table.
  EXPECT_EQ(paths.size(), std::size(kOperations));
  std::set<std::string> tags;
  for (const OperationRow& row : kOperations) {
    std::string path = row.path;
    // Only the admin paths stand in the document without the example segments.
    if (path.rfind("/admin/", 0) != 0) path += kTail;
    SCOPED_TRACE(path);
    // ASSERT, because `paths` is const and operator[] with an absent key is undefined there; the
    // test must end before the next line.
    ASSERT_TRUE(paths.contains(path));
    const ordered_json& item = paths[path];
    // The path offers POST and no other method.
    ASSERT_EQ(Keys(item), std::vector<std::string>{"post"});
    const ordered_json& op = item["post"];
    EXPECT_EQ(op["consumes"], ordered_json::array({"text/html"}));
    EXPECT_EQ(op["produces"], ordered_json::array({"application/json"}));
    ASSERT_TRUE(op["tags"].is_array());
    ASSERT_EQ(op["tags"].size(), 1u);
    EXPECT_FALSE(op["tags"][0].get<std::string>().empty());
    tags.insert(op["tags"][0].get<std::string>());
    EXPECT_FALSE(op.value("summary", "").empty());

    ASSERT_EQ(Keys(op["responses"]), std::vector<std::string>{"200"});
    const ordered_json& ok = op["responses"]["200"];
    EXPECT_EQ(ok["description"], "OK");
    // The single pair builds an object that holds only $ref, so the comparison also fails when the
    // schema has any further member.
    EXPECT_EQ(ok["schema"], ordered_json({{"$ref", Ref(row.reply)}}));

    std::vector<std::string> want = Split(row.params);
    // A missing parameter list counts as an empty one, so the row of /club/init, which has no
    // words, accepts either form.
    ordered_json params = op.value("parameters", ordered_json::array());
    // ASSERT keeps the loop below from indexing past the end of the shorter list.
    ASSERT_EQ(params.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      std::string spec = want[i];
      // Traced for "ban_msg:s?": the "?" makes it not required and is removed, then ":s" marks a
      // text and is removed, which leaves the name ban_msg. A bare "clubid" stays as it is, a
      // required integer.
      bool required = spec.back() != '?';
      if (!required) spec.pop_back();
      // The size check keeps the start position of compare from wrapping below zero and leaves at
      // least one character for the name.
      bool text = spec.size() > 2 && spec.compare(spec.size() - 2, 2, ":s") == 0;
      if (text) spec.resize(spec.size() - 2);
      SCOPED_TRACE(spec);
      const ordered_json& p = params[i];
      EXPECT_EQ(p["name"], spec);
      EXPECT_EQ(p["in"], "body");
      // An absent "required" reads as false, so optional parameters may leave it out while
      // required ones must state it.
      EXPECT_EQ(p.value("required", false), required);
      EXPECT_EQ(p["schema"], ordered_json({{"type", text ? "string" : "integer"}}));
      EXPECT_FALSE(p.value("description", "").empty());
    }
  }
  // The set drops repeats, so it reaches 43 only when no two operations share a tag.
  EXPECT_EQ(tags.size(), std::size(kOperations)) << "each operation carries a tag of its own";
}

TEST_F(DocsTest, EveryDefinitionAsTabled) {
  ordered_json doc = Parse(ReadDoc());
  const ordered_json& defs = doc["definitions"];
  EXPECT_EQ(defs.size(), 74u);
  // 31 records, 21 replies without data and 22 with data. No name is in two tables, so with each
  // one found below, the equal totals leave no definition outside the tables.
  EXPECT_EQ(kRecords.size() + std::size(kRepliesWithoutData) + kRepliesWithData.size(), 74u);

  // Gives a definition's properties as "name:kind" words in document order, the form that Split
  // makes of a kRecords entry.
  auto properties = [&](const std::string& name) {
    std::vector<std::string> got;
    if (!defs.contains(name)) {
      // Needed besides the comparison in the caller: the empty list returned here would match the
      // empty entry of club.InfoData, and its absence would go unnoticed.
      ADD_FAILURE() << "missing definition " << name;
      return got;
    }
    const ordered_json& d = defs[name];
    EXPECT_EQ(d["type"], "object") << name;
    // A definition without a properties member reads as an empty object, which is what the empty
    // entry of club.InfoData allows.
    const ordered_json props = d.value("properties", ordered_json::object());
    for (const auto& [k, v] : props.items()) {
      got.push_back(k + ":" + KindOf(v));
    }
    return got;
  };
  for (const auto& [name, props] : kRecords) {
    SCOPED_TRACE(name);
    EXPECT_EQ(properties(name), Split(props));
  }
  for (const char* name : kRepliesWithoutData) {
    SCOPED_TRACE(name);
    EXPECT_EQ(properties(name), (std::vector<std::string>{"msg:s", "status:i"}));
  }
  for (const auto& [name, data] : kRepliesWithData) {
    SCOPED_TRACE(name);
    // Follows KindOf, which keeps the prefix on a direct reference and drops it inside a list:
    // "[black.ListData]" is used as it stands, while "club.InitData" becomes
    // "#/definitions/club.InitData".
    std::string kind = data[0] == '[' ? data : Ref(data);
    EXPECT_EQ(properties(name), (std::vector<std::string>{"data:" + kind, "msg:s", "status:i"}));
  }
}

TEST_F(DocsTest, EveryReferenceResolves) {
  ordered_json doc = Parse(ReadDoc());
  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // The replies of the 43 operations each hold one reference, and definitions that refer to others
  // add more. A lower count would mean that the walk missed part of the document.
  EXPECT_GT(refs.size(), 43u);
  for (const std::string& r : refs) {
    SCOPED_TRACE(r);
    // ASSERT, because substr(14) on the next line throws when the text is shorter than the prefix.
    ASSERT_EQ(r.rfind("#/definitions/", 0), 0u);
    EXPECT_TRUE(doc["definitions"].contains(r.substr(14)));
  }
}

TEST_F(DocsTest, BrokenTemplateComesBackUnfilled) {
  SwaggerInfo info = swaggerInfo;
  // A value that is not empty, so that a filled host can be told from an untouched one.
  info.Host = "h";
  // Each template opens with a host action that could be filled, followed by a part that must
  // fail. Partly filled output would therefore differ from the input. RenderDoc returns the same
  // for a failed parse and a failed execution, so the names of the cases only label the failure
  // message.
  struct {
    const char* name;
    const char* tmpl;
  } cases[] = {
      {"parse failure", R"({"host": "{{.Host}}", "x": "{{if .Host}}y{{end}}"})"},
      {"unclosed action", R"({"host": "{{.Host}}", "x": "{{.Host"})"},
      {"execution failure", R"({"host": "{{.Host}}", "x": "{{.Nope}}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderDoc(c.tmpl, info), c.tmpl);
  }
  // The counterpart: the host action works with this `info`, so the unfilled results above are due
  // to the second part of each template.
  EXPECT_EQ(RenderDoc(R"({"host": "{{.Host}}"})", info), R"({"host": "h"})");
}

}  // namespace
}  // namespace docs
