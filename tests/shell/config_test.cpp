/*
 * Feeds JSON texts to the two config decoders and checks either the filled record or the exact
 * error text. Most tests are tables whose rows go through Decoded(), which decodes into a new
 * record and returns its log encoding, or "error: " and the message, so one string comparison
 * serves both outcomes. The wanted encodings are mostly built by DecodedMainConfig from just the
 * keys that differ from an empty record. Tests of the engine settings also read members of the
 * record and compare the escaped text that helper::EncodeJson gives.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "helper/json_value.h"
#include "shell/config_json.h"
#include "support/decoded_config.h"

namespace shell {
namespace {

// Decoding is checked through the log encoding of the result, which shows
// every field at once; the encoding itself is checked in config_json_test.cpp.
std::string Decoded(const std::string& json) {
  // A new record for each call, so no row sees values left by an earlier one.
  MainConfig config;
  // An Error that tests true means failure. The prefix keeps a message apart from an encoding,
  // which is a JSON object and starts with a brace.
  if (helper::Error err = DecodeMainConfig(json, &config)) return "error: " + err.message();
  return MainConfigJson(config).dump();
}

// The decoded form of a file that sets only the keys in changes.
using testsupport::DecodedMainConfig;

// One table row: the text to decode and the whole string that must come back, an encoding or an
// "error: " text. json is only a pointer, so a row made from a std::string needs that string to
// outlive the table. It also ends at the first NUL, so a row cannot test a NUL byte inside the
// text.
struct DecodeCase {
  const char* json;
  std::string want;
};

// Rows that must decode. A null clears what an earlier duplicate set: image "a" and then image
// null ends empty. In a map the key survives a null, so the label "n" comes out with an empty
// text. Replacing a repeated record as a whole means that level 1 from the first "logging" is gone
// once the second one sets just the path.
TEST(DecodeMainConfig, KeysNullsAndDuplicates) {
  const DecodeCase cases[] = {
      {"{}", DecodedMainConfig()},
      {" \n{ }\t\n", DecodedMainConfig()},
      // A null document, like a null member, leaves everything empty.
      {"null", DecodedMainConfig()},
      {R"({"logging":{"level":2,"path":"/l/y.log"},"include":"/etc/yv-shell/conf.d/*.json",
           "container":{"image":"img","prefix":"box-","entrypoint":"/e","shell":"/bin/bash -l",
                        "workdir":"/home/$USER","volumes":[]}})",
       DecodedMainConfig(
           R"({"logging":{"level":2,"path":"/l/y.log"},"include":"/etc/yv-shell/conf.d/*.json",)"
           R"("container":{"image":"img","prefix":"box-","entrypoint":"/e",)"
           R"("shell":"/bin/bash -l","workdir":"/home/$USER","volumes":[]}})")},
      // Keys without regard to letter case, at every depth.
      {R"({"LOGGING":{"Level":3,"PATH":"/p"},"Include":"i","CONTAINER":{"Image":"a","SHELL":"s",
           "Volumes":[{"type":"bind","SOURCE":"/s","target":"/t","readonly":true}]}})",
       DecodedMainConfig(
           R"({"logging":{"level":3,"path":"/p"},"include":"i","container":{"image":"a",)"
           R"("shell":"s","volumes":[{"Type":"bind","Source":"/s","Target":"/t","ReadOnly":true}]}})")},
      // Unicode case folding: KELVIN SIGN is a "k", LONG S an "s".
      {R"({"container":{"wor\u212Adir":"/w","\u017Fhell":"/bin/sh","\u212Aimage":"x"}})",
       DecodedMainConfig(R"({"container":{"shell":"/bin/sh","workdir":"/w"}})")},
      // The later occurrence wins, whether spelt exactly or not.
      {R"({"container":{"image":"a","IMAGE":"b","image":"c"}})",
       DecodedMainConfig(R"({"container":{"image":"c"}})")},
      {R"({"container":{"image":"a","Image":"b"}})",
       DecodedMainConfig(R"({"container":{"image":"b"}})")},
      {R"({"container":{"Image":"a","image":"b"}})",
       DecodedMainConfig(R"({"container":{"image":"b"}})")},
      {R"({"container":{"image":"a","image":null}})", DecodedMainConfig()},
      // A repeated record is replaced as a whole, not merged.
      {R"({"logging":{"level":1},"logging":{"path":"/p"}})",
       DecodedMainConfig(R"({"logging":{"path":"/p"}})")},
      {R"({"container":{"volumes":[{"Source":"/a"}],"volumes":null}})", DecodedMainConfig()},
      // Null or missing leaves fields empty.
      {R"({"logging":null,"include":null,"container":{"image":null,"volumes":null}})",
       DecodedMainConfig()},
      // Unknown keys are ignored at every depth, whatever their values.
      {R"({"extra":[1,{"a":null}],"logging":{"lvl":"x","level":1},"container":{"imagex":5,
           "volumes":[{"Source":"/s","Unknown":{"x":[true]},"BindOptions":{"Foo":1}}]}})",
       DecodedMainConfig(
           R"({"logging":{"level":1},"container":{"volumes":[{"Source":"/s","BindOptions":{}}]}})")},
      // Mount records: null elements are empty mounts; every option decodes.
      {R"({"container":{"volumes":[null,{"Type":"volume","Source":"v","Target":"/t",
           "Consistency":"cached","BindOptions":{"Propagation":"rprivate","NonRecursive":true},
           "VolumeOptions":{"NoCopy":true,"Labels":{"b":"2","a":"1","a":"3","n":null},
             "DriverConfig":{"Name":"local","Options":{"o":"x"}}},
           "TmpfsOptions":{"SizeBytes":-9223372036854775808,"Mode":4294967295}}]}})",
       DecodedMainConfig(
           R"({"container":{"volumes":[{},{"Type":"volume","Source":"v","Target":"/t","Consistency":"cached","BindOptions":{"Propagation":"rprivate","NonRecursive":true},"VolumeOptions":{"NoCopy":true,"Labels":{"a":"3","b":"2","n":""},"DriverConfig":{"Name":"local","Options":{"o":"x"}}},"TmpfsOptions":{"SizeBytes":-9223372036854775808,"Mode":4294967295}}]}})")},
      {R"({"container":{"volumes":[{"TmpfsOptions":{"SizeBytes":9223372036854775807}}]}})",
       DecodedMainConfig(
           R"({"container":{"volumes":[{"TmpfsOptions":{"SizeBytes":9223372036854775807}}]}})")},
      // Standard string escapes.
      {R"({"include":"a\"b\\c\u00e9\n\/"})",
       DecodedMainConfig(R"({"include":"a\"b\\c\u00e9\n/"})")},
      // Level bounds, in any way of writing a whole number.
      {R"({"logging":{"level":-128}})", DecodedMainConfig(R"({"logging":{"level":-128}})")},
      {R"({"logging":{"level":127}})", DecodedMainConfig(R"({"logging":{"level":127}})")},
      {R"({"logging":{"level":-0}})", DecodedMainConfig()},
  };
  // The rows have no names, so a failure prints the input to show which one it was; EXPECT lets
  // the remaining rows run.
  for (const DecodeCase& c : cases) EXPECT_EQ(Decoded(c.json), c.want) << c.json;
}

// Checks the members one by one and then their place in the log encoding, so that a key which
// decodes but is logged wrongly, or not at all, is noticed.
TEST(DecodeMainConfig, EngineAndLockDir) {
  MainConfig main;
  // The file spells CertPath with a capital and the log writes certPath, so the logged spelling
  // comes from the encoder and not from the input.
  ASSERT_FALSE(DecodeMainConfig(
      R"({"engine":{"host":"tcp://e:2376","CertPath":"/etc/yv-shell/tls","apiVersion":"1.44"},)"
      R"("lockDir":"/var/lib/yv-shell/lock"})",
      &main));
  EXPECT_EQ(main.Engine.Host, "tcp://e:2376");
  EXPECT_EQ(main.Engine.CertPath, "/etc/yv-shell/tls");
  EXPECT_EQ(main.Engine.ApiVersion, "1.44");
  EXPECT_EQ(main.LockDir, "/var/lib/yv-shell/lock");
  const std::string json = MainConfigJson(main).dump();
  // The text searched for ends with the brace that closes the document, so lockDir must be the
  // last key and engine the one before it. A key added after them in the encoding breaks this
  // check.
  EXPECT_NE(json.find(R"("engine":{"host":"tcp://e:2376","certPath":"/etc/yv-shell/tls",)"
                      R"("apiVersion":"1.44"},"lockDir":"/var/lib/yv-shell/lock"})"),
            std::string::npos)
      << json;
  // A number is not turned into text for a string member. The record is already filled here, and
  // only the failure is checked.
  EXPECT_TRUE(DecodeMainConfig(R"({"engine":{"host":5}})", &main));
}

// Rows that must fail, with the whole message compared. The path in it joins members with dots,
// gives array elements as [index] and adds map keys as they stand, as in Labels.a. Members appear
// in their known spelling, not the file's: "IMAGE" is reported as container.image.
TEST(DecodeMainConfig, Faults) {
  // Each of these fails the whole file; the text names the fault.
  const DecodeCase cases[] = {
      {R"({"logging":{"level":128}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have 128)"},
      {R"({"logging":{"level":-129}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have -129)"},
      {R"({"logging":{"level":200}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have 200)"},
      {R"({"logging":{"level":1.5}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have 1.5)"},
      {R"({"logging":{"level":1.0}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have 1.0)"},
      {R"({"logging":{"level":1e0}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have 1e0)"},
      {R"({"logging":{"level":"1"}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have a string)"},
      {R"({"logging":{"level":"debug"}})",
       R"(error: cannot decode "logging.level": want a whole number from -128 to 127, have a string)"},
      {R"({"container":{"image":5}})",
       R"(error: cannot decode "container.image": want a string, have a number)"},
      {R"({"container":{"IMAGE":true}})",
       R"(error: cannot decode "container.image": want a string, have a boolean)"},
      {R"({"include":[]})", R"(error: cannot decode "include": want a string, have an array)"},
      {R"({"container":"x"})",
       R"(error: cannot decode "container": want an object, have a string)"},
      {R"({"container":{"volumes":{}}})",
       R"(error: cannot decode "container.volumes": want an array, have an object)"},
      {R"({"container":{"volumes":[{},"x"]}})",
       R"(error: cannot decode "container.volumes[1]": want an object, have a string)"},
      {R"({"container":{"volumes":[{"ReadOnly":"true"}]}})",
       R"(error: cannot decode "container.volumes[0].ReadOnly": want a boolean, have a string)"},
      {R"({"container":{"volumes":[{"VolumeOptions":{"Labels":{"a":1}}}]}})",
       R"(error: cannot decode "container.volumes[0].VolumeOptions.Labels.a": want a string, have a number)"},
      {R"({"container":{"volumes":[{"VolumeOptions":{"DriverConfig":"x"}}]}})",
       R"(error: cannot decode "container.volumes[0].VolumeOptions.DriverConfig": want an object, have a string)"},
      {R"({"container":{"volumes":[{"TmpfsOptions":{"SizeBytes":9223372036854775808}}]}})",
       R"(error: cannot decode "container.volumes[0].TmpfsOptions.SizeBytes": want a whole number from -9223372036854775808 to 9223372036854775807, have 9223372036854775808)"},
      {R"({"container":{"volumes":[{"TmpfsOptions":{"Mode":-1}}]}})",
       R"(error: cannot decode "container.volumes[0].TmpfsOptions.Mode": want a whole number from 0 to 4294967295, have -1)"},
      {R"({"container":{"volumes":[{"TmpfsOptions":{"Mode":4294967296}}]}})",
       R"(error: cannot decode "container.volumes[0].TmpfsOptions.Mode": want a whole number from 0 to 4294967295, have 4294967296)"},
      // A wrong type fails even when a later duplicate would replace it.
      {R"({"container":{"image":5,"image":"a"}})",
       R"(error: cannot decode "container.image": want a string, have a number)"},
      {"[]", "error: cannot decode the document: want an object, have an array"},
      {R"("x")", "error: cannot decode the document: want an object, have a string"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decoded(c.json), c.want) << c.json;
}

// "hostConfig" passes to the engine as written: any JSON inside, keys in
// byte order, a later duplicate winning. "env" is an object of texts.
TEST(DecodeMainConfig, HostConfigAndEnv) {
  // host and env stand in the text as the log writes them (its escapes, its
  // numbers), not as parsed again.
  auto with = [](const std::string& host, const std::string& env) {
    // Sets markers where the two values belong. A marker with its quotes is four characters long,
    // so replace() takes the quotes away too and the given JSON stands bare: "null" becomes a null
    // and not a text. If a marker were missing, find() would give npos and replace() would throw.
    std::string text = DecodedMainConfig(R"({"container":{"hostConfig":"@H","env":"@E"}})");
    text.replace(text.find(R"("@H")"), 4, host);
    text.replace(text.find(R"("@E")"), 4, env);
    return text;
  };
  // Byte order puts capitals first, so Memory stands before memory and TERM before empty. 1.5e9
  // comes out as 1500000000, and 18446744073709551615, the greatest unsigned 64-bit number, keeps
  // all its digits. An empty object and a null stay apart for both keys, while a null inside env
  // becomes an empty text and one inside hostConfig stays null.
  const DecodeCase cases[] = {
      {R"({"container":{"hostConfig":{"Memory":536870912,"NanoCpus":1.5e9,"PidsLimit":-1,
           "NetworkMode":"none","ReadonlyRootfs":true,"CapDrop":["ALL"],"Ulimits":[{"Name":"nofile",
           "Soft":1024,"Hard":2048}],"DeviceRequests":[{"Driver":"nvidia","Count":-1,
           "Capabilities":[["gpu"]]}],"LogConfig":null,"Big":18446744073709551615}}})",
       with(
           R"({"Big":18446744073709551615,"CapDrop":["ALL"],"DeviceRequests":[{"Capabilities":[["gpu"]],"Count":-1,"Driver":"nvidia"}],"LogConfig":null,"Memory":536870912,"NanoCpus":1500000000,"NetworkMode":"none","PidsLimit":-1,"ReadonlyRootfs":true,"Ulimits":[{"Hard":2048,"Name":"nofile","Soft":1024}]})",
           "null")},
      // The record's own keys match without regard to case; the engine's
      // keys inside are kept exactly as written, and a later duplicate wins.
      {R"({"CONTAINER":{"HostConfig":{"memory":1,"Memory":2,"Memory":3},"ENV":{"TERM":"$TERM",
           "lang":"C","TERM":"xterm","empty":"","nil":null}}})",
       with(R"({"Memory":3,"memory":1})", R"({"TERM":"xterm","empty":"","lang":"C","nil":""})")},
      {R"({"container":{"hostConfig":{},"env":{}}})", with("{}", "{}")},
      {R"({"container":{"hostConfig":null,"env":null}})", with("null", "null")},
      {R"({"container":{"hostConfig":{"a":1},"hostConfig":null}})", with("null", "null")},
      // Characters that the log escapes inside values.
      {R"({"container":{"hostConfig":{"<k>":"a&b"}}})",
       with(R"({"\u003ck\u003e":"a\u0026b"})", "null")},
  };
  for (const DecodeCase& c : cases) {
    MainConfig config;
    std::string got;
    if (helper::Error err = DecodeMainConfig(c.json, &config)) {
      got = "error: " + err.message();
    } else {
      got = helper::EncodeJson(MainConfigJson(config));
    }
    EXPECT_EQ(got, c.want) << c.json;
  }

  // Whole numbers go on as whole numbers however they are written.
  MainConfig numbers;
  ASSERT_FALSE(DecodeMainConfig(
      R"({"container":{"hostConfig":{"A":2e9,"B":1024.0,"C":1.5,"D":-0.0,"E":1e30,"F":-5}}})",
      &numbers));
  // 2e9, 1024.0 and -0.0 have whole values and lose their exponent, fraction or sign. 1.5 is not
  // whole, and 1e30 is too large for a 64-bit integer, so both stay floating-point numbers.
  EXPECT_EQ(numbers.Container.HostConfig.dump(),
            R"({"A":2000000000,"B":1024,"C":1.5,"D":0,"E":1e+30,"F":-5})");

  UserGroupConfig include;
  // User and group files take the same container keys as the main file, so both new members are
  // checked through this decoder too.
  ASSERT_FALSE(DecodeUserGroupConfig(
      R"({"container":{"hostConfig":{"PidsLimit":100},"env":{"LANG":"$LANG"}}})", &include));
  EXPECT_EQ(include.Container.HostConfig.dump(), R"({"PidsLimit":100})");
  // Env is empty when the file has none or a null, so it must be tested before at() reaches
  // through it.
  ASSERT_TRUE(include.Container.Env);
  EXPECT_EQ(include.Container.Env->at("LANG"), "$LANG") << "expanded at selection, not here";
}

// The timeouts are kept as texts with their units unread, so "-1h" decodes as well as "30m". At
// this stage just the JSON type counts, plus the 64-bit range for maxSessions, which lets -3
// through.
TEST(DecodeMainConfig, LimitsAndRecording) {
  // An empty "record" object still yields a record, logged with all four of its keys at their
  // empty values.
  const DecodeCase cases[] = {
      {R"({"container":{"idleTimeout":"30m","DetachedTimeout":"2d","maxSessions":5,
           "record":{"dir":"/var/log/yv-shell/sessions","input":true,"commands":true,
           "required":true}}})",
       DecodedMainConfig(
           R"({"container":{"idleTimeout":"30m","detachedTimeout":"2d","maxSessions":5,)"
           R"("record":{"dir":"/var/log/yv-shell/sessions","input":true,"commands":true,)"
           R"("required":true}}})")},
      // Values are checked where they are used; a bad one does not fail the file.
      {R"({"container":{"idleTimeout":"-1h","maxSessions":-3,"record":{}}})",
       DecodedMainConfig(
           R"({"container":{"idleTimeout":"-1h","maxSessions":-3,)"
           R"("record":{"dir":"","input":false,"commands":false,"required":false}}})")},
      {R"({"container":{"maxSessions":"5"}})",
       R"(error: cannot decode "container.maxSessions": want a whole number from -9223372036854775808 to 9223372036854775807, have a string)"},
      {R"({"container":{"record":"/var/log"}})",
       R"(error: cannot decode "container.record": want an object, have a string)"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decoded(c.json), c.want) << c.json;
}

TEST(DecodeMainConfig, HostConfigAndEnvFaults) {
  // The hostConfig object is level 1 itself, so 31 arrays inside it reach level 32, the deepest
  // allowed.
  const std::string deep = std::string(R"({"container":{"hostConfig":{"a":)") +
                           std::string(31, '[') + std::string(31, ']') + "}}}";
  // One array more reaches level 33. The wanted error path below runs down through the arrays to
  // the one that goes too deep.
  const std::string too_deep = std::string(R"({"container":{"hostConfig":{"a":)") +
                               std::string(32, '[') + std::string(32, ']') + "}}}";
  // Searching backwards from position 0 can match only at the very start, so npos means that the
  // result does not begin with "error".
  EXPECT_EQ(Decoded(deep).rfind("error", 0), std::string::npos) << "32 levels pass";
  // The two members differ in what they accept inside: env wants a text for each name and refuses
  // the number 1, while hostConfig passes on any JSON type below its own object.
  const DecodeCase cases[] = {
      {R"({"container":{"hostConfig":"x"}})",
       R"(error: cannot decode "container.hostConfig": want an object, have a string)"},
      {R"({"container":{"hostConfig":[]}})",
       R"(error: cannot decode "container.hostConfig": want an object, have an array)"},
      {R"({"container":{"hostConfig":true}})",
       R"(error: cannot decode "container.hostConfig": want an object, have a boolean)"},
      {R"({"container":{"env":["TERM=xterm"]}})",
       R"(error: cannot decode "container.env": want an object, have an array)"},
      {R"({"container":{"env":{"N":1}}})",
       R"(error: cannot decode "container.env.N": want a string, have a number)"},
      {R"({"container":{"env":{"N":{}}}})",
       R"(error: cannot decode "container.env.N": want a string, have an object)"},
      {too_deep.c_str(),
       R"(error: cannot decode "container.hostConfig.a[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]": want at most 32 levels of nesting, have more)"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decoded(c.json), c.want) << c.json;
}

// Broken JSON gets a "parse error" with a position, where a wrong type gets "cannot decode" with a
// path. The rows cover empty and blank input, text after the first value, a trailing comma, a
// comment, single quotes, an unknown escape and a byte that is not UTF-8. "{}" alone decodes, so
// "{} x" and "{}{}" show that the decoder reads on to the end of the input.
TEST(DecodeMainConfig, SyntaxFaults) {
  // Not JSON, or more than one value: the parser's description.
  for (const char* json : {"", "  \n", "{} x", "{}{}", "{}]", R"({"a":1,})", "{/*c*/}", "{'a':1}",
                           R"({"include":"\x"})", "{\"include\":\"\xff\"}"}) {
    std::string got = Decoded(json);
    // Just the start is compared, as position and wording differ from row to row.
    EXPECT_EQ(got.rfind("error: parse error at line ", 0), 0u) << json << " -> " << got;
  }
  // One message is pinned in full. The braces and the blank fill columns 1 to 3, so the x is at
  // column 4. The wording after the position is the JSON library's, so a change of library version
  // can alter it.
  EXPECT_EQ(Decoded("{} x"),
            "error: parse error at line 1, column 4: syntax error while parsing value - invalid "
            "literal; last read: '{} x'; expected end of input");
}

TEST(DecodeMainConfig, DeepNestingUnderAnUnknownKey) {
  // Skipped like any unknown value, without running out of stack.
  const size_t depth = 200000;
  // The limit of 32 levels belongs to hostConfig and must not apply here. "include" stands after
  // the deep value, so finding it set proves that the decoder skipped exactly that value and went
  // on, instead of stopping there.
  std::string json =
      R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"include":"i"})";
  EXPECT_EQ(Decoded(json), DecodedMainConfig(R"({"include":"i"})"));
}

// Covers the keys a user or group file has beside the container: match and configPath, again in
// mixed letter case and with an unknown "x" that is ignored. A configPath written in the file is
// taken over by the decoder as it stands.
TEST(DecodeUserGroupConfig, Fields) {
  UserGroupConfig config;
  ASSERT_FALSE(DecodeUserGroupConfig(
      R"({"Match":{"TYPE":"group","name":"staff"},"CONFIGPATH":"/written","container":{"image":"i"},"x":1})",
      &config));
  EXPECT_EQ(UserGroupConfigJson(config).dump(),
            testsupport::DecodedUserGroupConfig(
                R"({"match":{"type":"group","name":"staff"},"configPath":"/written",)"
                R"("container":{"image":"i"}})"));

  UserGroupConfig untouched;
  // Filled beforehand, so a decoder that cleared the record before it met the fault would be
  // caught. The input has no configPath of its own, and the number given for match.type makes it
  // fail.
  untouched.ConfigPath = "kept";
  EXPECT_TRUE(DecodeUserGroupConfig(R"({"match":{"type":1}})", &untouched));
  EXPECT_EQ(untouched.ConfigPath, "kept") << "a failed decoding must leave the record alone";
}

}  // namespace
}  // namespace shell
