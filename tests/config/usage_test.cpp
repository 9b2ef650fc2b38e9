#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config.h"

namespace hux::config {
namespace {

struct Small {
  Config cfg;
  std::ostringstream out;
  std::string quoted, longName, thirty, thirtyOne, secret;
  bool flag = false;

  Small() {
    cfg.Name = "small";
    cfg.Version = Version("0.1");
    cfg.Synopsis = "two\nlines.";
    cfg.BuildVersion = "# Built <now> & here";
    cfg.ConfigFile = "";
    cfg.SetEnviron([] { return std::vector<std::string>{}; });
    cfg.SetOutput(out);
    cfg.Init();
    cfg.StringVar(&quoted, "quoted", "say \"hi\"\n", "Has <tags> & \"quotes\"");
    cfg.StringVar(&longName, "an-option-name-longer-than-27", "v", "Long");
    // "  -abcdefghijklmnopqrstuv=\"xy\"" is 30 bytes; one more character makes it 31.
    cfg.StringVar(&thirty, "abcdefghijklmnopqrstuv", "xy", "Thirty");
    cfg.StringVar(&thirtyOne, "abcdefghijklmnopqrstuvw", "xy", "Thirty-one");
    cfg.StringVar(&secret, "secret", "", "A secret");
    cfg.BoolVar(&flag, "zz-hidden", false, "Hidden one");
    cfg.Hidden().push_back("zz-hidden");
    cfg.MarkSensitive("secret");
  }
};

TEST(UsageTest, TextFormLayout) {
  Small s;
  s.secret = "do-not-print";
  s.longName = "now";
  s.cfg.Usage(false);
  const std::string want =
      "small is two\n"
      "lines.\n"
      "\n"
      "  -abcdefghijklmnopqrstuv=\"xy\" Thirty\n"
      "  -abcdefghijklmnopqrstuvw=\"xy\"\n"
      "                               Thirty-one\n"
      "  -an-option-name-longer-than-27=\"v\"\n"
      "                               Long\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or "
      "can't be read from\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -quoted=\"say \\\"hi\\\"\\n\"       Has <tags> & \"quotes\"\n"
      "  -secret=\"\"                   A secret\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -abcdefghijklmnopqrstuv      \"xy\"\n"
      "  -abcdefghijklmnopqrstuvw     \"xy\"\n"
      "  -an-option-name-longer-than-27 \"now\"\n"
      "  -config-file                 \"\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -quoted                      \"say \\\"hi\\\"\\n\"\n"
      "  -secret                      \"<sensitive>\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(s.out.str(), want);
}

// An empty secret is shown as empty, in the value table and the configuration report alike:
// a mask there would hide that the secret is missing, which is what an operator looks for.
TEST(UsageTest, EmptySecretShowsAsEmpty) {
  Small s;
  s.cfg.Usage(false);
  EXPECT_NE(s.out.str().find("  -secret                      \"\"\n"), std::string::npos)
      << s.out.str();
  EXPECT_EQ(s.out.str().find("<sensitive>"), std::string::npos);
  const auto current = s.cfg.CurrentConfig();
  EXPECT_EQ(current.at("secret").Value, "");
  EXPECT_TRUE(current.at("secret").Sensitive);
  s.secret = std::string(1, 'x');  // a move: GCC 12 at -O3 sees a bogus overlap in assign("x")
  EXPECT_EQ(s.cfg.CurrentConfig().at("secret").Value, "<sensitive>");
}

TEST(UsageTest, HiddenOptionsOnlyWhenAsked) {
  Small s;
  s.cfg.Usage(true);
  const std::string out = s.out.str();
  for (const char* name :
       {"  -h=\"false\"", "  -build-version=\"false\"", "  -zz-hidden=\"false\""}) {
    SCOPED_TRACE(name);
    EXPECT_NE(out.find(name), std::string::npos);
  }
  Small t;
  t.cfg.Usage(false);
  for (const char* name : {"-h=", "-build-version", "-zz-hidden", "  -h "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.out.str().find(name), std::string::npos);
  }
}

TEST(UsageTest, JsonDocument) {
  Small s;
  s.cfg.UsageJSON(false, false);
  const std::string doc = s.out.str();
  EXPECT_EQ(doc.substr(0, 78),
            R"({"name":"small","version":"0.1","synopsis":"two\nlines.","buildVersion":"# Bui)");
  EXPECT_NE(doc.find(R"("buildVersion":"# Built <now> & here")"), std::string::npos);
  EXPECT_NE(doc.find(R"({"name":"quoted","description":"Has <tags> & \"quotes\"",)"
                     R"("default":"say \"hi\"\n"})"),
            std::string::npos);
  EXPECT_EQ(doc.find("scope"), std::string::npos);
  EXPECT_EQ(doc.find("zz-hidden"), std::string::npos);
  EXPECT_EQ(doc.find(R"("name":"h")"), std::string::npos);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.find('\n'), doc.size() - 1) << "compact: one line";

  Small h;
  const std::string all = h.cfg.MarshalUsage(true);
  EXPECT_NE(all.find(R"({"name":"zz-hidden","description":"Hidden one","default":"false",)"
                     R"("scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(all.find(R"("default":"xy","scope":"public"})"), std::string::npos);

  Small n;
  n.cfg.Synopsis = "";
  EXPECT_EQ(n.cfg.MarshalUsage(false).find("synopsis"), std::string::npos);
}

TEST(UsageTest, IndentedJson) {
  Config cfg;
  std::ostringstream out;
  cfg.Name = std::string("p");
  cfg.Version = Version("1");
  cfg.SetOutput(out);
  cfg.Init();
  std::string v;
  cfg.StringVar(&v, "z", "a,b:{}", "x");
  cfg.Hidden() = {"config-file", "config-file-strict", "parameter-store-prefix",
                  "version",     "build-version",      "help",
                  "h",           "help-json"};
  cfg.UsageJSON(false, true);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"p\",\n"
            "  \"version\": \"1\",\n"
            "  \"buildVersion\": \"\",\n"
            "  \"options\": [\n"
            "    {\n"
            "      \"name\": \"z\",\n"
            "      \"description\": \"x\",\n"
            "      \"default\": \"a,b:{}\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace hux::config
