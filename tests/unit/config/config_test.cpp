/*
 * Tests the config library: default paths that follow HOME, loading and saving node and client
 * records as JSON files, making WireGuard key pairs with the wg tool, and outbound-address
 * detection. Helpers build NodeConfig and ClientConfig values, ScopedEnv swaps an environment
 * variable for one scope, and the ConfigFiles fixture gives each test a fresh temporary folder
 * with helpers to read, write, stat and list it. Save tests check exact bytes, modes, symlink
 * behaviour, and that a failed save leaves the old file and no temporary behind. The key test uses
 * libsodium to derive the public key independently.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/config.h"

namespace vorl::config {
namespace {

namespace fs = std::filesystem;

// Designated initialisers would trip -Wmissing-field-initializers on g++ 12.
NodeConfig node(std::string id, std::string name = {}) {
  NodeConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

ClientConfig clientWithTunnel(std::string tunnel) {
  ClientConfig c;
  c.tunnelName = std::move(tunnel);
  return c;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is captured before overwriting; an unset variable is kept as nullopt, so the
  // destructor unsets it instead of setting it empty.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills the XXXXXX in place; on failure the test stops before dir_ is set.
    std::string tmpl = (fs::temp_directory_path() / "vorl-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted so comparisons against an expected list do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST(ConfigPaths, HomeChoice) {
  struct Case {
    const char* env;
    const char* passwd;
    std::string want;
  };
  const Case cases[] = {
      {"/home/env", "/home/pw", "/home/env"},
      {nullptr, "/home/pw", "/home/pw"},
      {"", "/home/pw", "/home/pw"},
      {nullptr, nullptr, "."},
      {"", "", "."},
  };
  // pickHome prefers a non-empty HOME, then the passwd home, and falls back to "." when both are
  // null or empty.
  for (const auto& c : cases) EXPECT_EQ(detail::pickHome(c.env, c.passwd), c.want);
}

TEST(ConfigPaths, WithoutHomeEverythingIsRelativeUnderStateDir) {
  // With home "." the results are relative, with no leading "./".
  EXPECT_EQ(detail::statePath(".", "node.json"), ".vorl/node.json");
  EXPECT_EQ(detail::statePath(".", "client.json"), ".vorl/client.json");
  const NodeConfig node = detail::defaultNodeConfig(".");
  EXPECT_EQ(node.identityPath, ".vorl/relay.key");
  EXPECT_EQ(node.receiptDir, ".vorl/receipts");
  const ClientConfig client = detail::defaultClientConfig(".");
  EXPECT_EQ(client.identityPath, ".vorl/client.key");
  EXPECT_EQ(client.stateDir, ".vorl/wireguard");
}

TEST(ConfigPaths, FollowHomeAtEachCallAndAreCleaned) {
  {
    // The doubled and trailing slashes in HOME are collapsed, and the paths are computed again at
    // each call, so the second HOME takes effect at once.
    ScopedEnv home("HOME", "/srv/a//b/");
    EXPECT_EQ(DefaultNodeConfigPath(), "/srv/a/b/.vorl/node.json");
    EXPECT_EQ(DefaultClientConfigPath(), "/srv/a/b/.vorl/client.json");
  }
  ScopedEnv home("HOME", "/other");
  EXPECT_EQ(DefaultNodeConfigPath(), "/other/.vorl/node.json");
  EXPECT_EQ(DefaultNodeConfig().receiptDir, "/other/.vorl/receipts");
  EXPECT_EQ(DefaultClientConfig().stateDir, "/other/.vorl/wireguard");
}

TEST(ConfigPaths, ANodeFileOutsideTheDefaultFolderKeepsItsKeyAndReceiptsBesideIt) {
  struct Case {
    const char* config;
    const char* identity;
    const char* receipts;
  };
  const Case cases[] = {
      {"/h/.vorl/node.json", "/h/.vorl/relay.key", "/h/.vorl/receipts"},
      {"/h/x/../.vorl//node.json", "/h/.vorl/relay.key", "/h/.vorl/receipts"},
      {"", "/h/.vorl/relay.key", "/h/.vorl/receipts"},
      {"/srv/r/relay2.json", "/srv/r/relay2.key", "/srv/r/relay2-receipts"},
      {"/h/.vorl/second.json", "/h/.vorl/relay.key", "/h/.vorl/receipts"},
      {"relay3.json", "relay3.key", "relay3-receipts"},
  };
  // Traced: a config at the default place, even when reached through x/.. or given as empty, keeps
  // the default key and receipts names under /h/.vorl; relay2.json elsewhere gets relay2.key and
  // relay2-receipts beside it. second.json inside .vorl still uses the defaults, so the folder,
  // not the file name, decides.
  for (const auto& c : cases) {
    const NodeConfig node = detail::defaultNodeConfigFor("/h", c.config);
    EXPECT_EQ(node.identityPath, c.identity) << c.config;
    EXPECT_EQ(node.receiptDir, c.receipts) << c.config;
    EXPECT_EQ(node.id, "relay-local-1") << c.config;
  }
}

TEST(ConfigPaths, NodeNameIsHostNameOrFallback) {
  const NodeConfig node = DefaultNodeConfig();
  // The name depends on the machine, so it is checked against hostnameOr with the same fallback.
  EXPECT_EQ(node.name, hostnameOr("VORL Relay"));
  EXPECT_FALSE(node.name.empty());
  EXPECT_TRUE(node.wireGuardPrivateKey.empty() && node.wireGuardEndpoint.empty() && node.natInterface.empty());
}

TEST_F(ConfigFiles, LoadStartsFromEmptyRecordAndUsesReadingRules) {
  write(path("node.json"), R"({"id": "relay-9"})");
  auto loaded = LoadNode(path("node.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Fields absent from the file stay empty rather than taking defaults, so the result equals a
  // record holding only the id.
  EXPECT_EQ(*loaded, node("relay-9"));

  write(path("client.json"),
        R"({"ControlURL": "http://c:1", "ACTIVESESSIONID": "s1", "dns": null, "extra": {"x": [1, 2]}})");
  auto client = LoadClient(path("client.json"));
  ASSERT_TRUE(client) << client.error().message();
  ClientConfig want;
  want.controlUrl = "http://c:1";
  want.activeSessionId = "s1";
  EXPECT_EQ(*client, want);
}

TEST_F(ConfigFiles, LoadRejectsWhatIsNotAnObjectOfTexts) {
  // Rejected: a non-text value for a known key, a root that is not an object, empty or cut-short
  // input, and trailing data after the object.
  const char* bad[] = {
      R"({"id": 5})", R"({"name": true})", R"({"listen": ["a"]})", "[]", R"("id")", "", "{", R"({"id": "a"} x)",
  };
  for (const char* bytes : bad) {
    write(path("node.json"), bytes);
    EXPECT_FALSE(LoadNode(path("node.json"))) << bytes;
  }
}

TEST_F(ConfigFiles, LoadReportsMissingFileAsTheSystemDoes) {
  const std::string p = path("nope/client.json");
  auto got = LoadClient(p);
  ASSERT_FALSE(got);
  // The message has the system form: operation, path, then the lower-case error text, with ENOENT
  // kept as the code.
  EXPECT_EQ(got.error().message(), "open " + p + ": no such file or directory");
  EXPECT_TRUE(got.error().is(std::errc::no_such_file_or_directory));

  fs::create_directory(path("dir.json"));
  auto dirErr = LoadNode(path("dir.json"));
  ASSERT_FALSE(dirErr);
  // A folder opened as a file fails too, but with another code.
  EXPECT_FALSE(dirErr.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(ConfigFiles, SaveWritesEveryKeyIndentedWithOneFinalLineFeed) {
  ASSERT_TRUE(SaveNode(path("node.json"), NodeConfig{}));
  // Every field is written even when empty, with two-space indentation and one final line feed.
  EXPECT_EQ(read(path("node.json")),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"region\": \"\",\n"
            "  \"listen\": \"\",\n"
            "  \"publicUrl\": \"\",\n"
            "  \"controlUrl\": \"\",\n"
            "  \"capacity\": \"\",\n"
            "  \"identityPath\": \"\",\n"
            "  \"receiptDir\": \"\",\n"
            "  \"wireGuardPrivateKey\": \"\",\n"
            "  \"wireGuardPublicKey\": \"\",\n"
            "  \"wireGuardEndpoint\": \"\",\n"
            "  \"wireGuardInterface\": \"\",\n"
            "  \"wireGuardAddress\": \"\",\n"
            "  \"natInterface\": \"\"\n"
            "}\n");

  ScopedEnv home("HOME", "/home/u");
  ClientConfig client = DefaultClientConfig();
  client.activeSessionId = "<a&b>";
  ASSERT_TRUE(SaveClient(path("client.json"), client));
  EXPECT_EQ(read(path("client.json")),
            "{\n"
            "  \"controlUrl\": \"http://localhost:8080\",\n"
            "  \"identityPath\": \"/home/u/.vorl/client.key\",\n"
            "  \"wireGuardPrivateKey\": \"\",\n"
            "  \"wireGuardPublicKey\": \"\",\n"
            "  \"tunnelName\": \"vorl0\",\n"
            "  \"stateDir\": \"/home/u/.vorl/wireguard\",\n"
            "  \"address\": \"10.66.0.2/32\",\n"
            "  \"allowedIps\": \"0.0.0.0/0, ::/0\",\n"
            "  \"dns\": \"1.1.1.1, 2606:4700:4700::1111\",\n"
            "  \"activeSessionId\": \"\\u003ca\\u0026b\\u003e\"\n"
            "}\n");
  auto back = LoadClient(path("client.json"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, client);
}

TEST_F(ConfigFiles, SaveCreatesMissingFoldersPrivateAndLeavesExistingOnes) {
  fs::create_directory(path("open"));
  ::chmod(path("open").c_str(), 0755);
  const std::string p = path("open/a/b/node.json");
  // Only the folders the save creates get 0700; the file gets 0600 and the existing folder keeps
  // 0755.
  ASSERT_TRUE(SaveNode(p, node("x")));
  EXPECT_EQ(modeOf(path("open")), 0755u);
  EXPECT_EQ(modeOf(path("open/a")), 0700u);
  EXPECT_EQ(modeOf(path("open/a/b")), 0700u);
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(ConfigFiles, SaveReplacesWholeContentAndKeepsMode) {
  const std::string p = path("node.json");
  // A long record followed by a short one shows the file is replaced whole; writing in place would
  // leave stale bytes past the shorter text.
  ASSERT_TRUE(SaveNode(p, node("a-long-identifier", std::string(500, 'n'))));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const NodeConfig small = node("b");
  ASSERT_TRUE(SaveNode(p, small));
  EXPECT_EQ(read(p), protocol::encodeIndented(small) + "\n");
  EXPECT_EQ(modeOf(p), 0640u);
  // Only node.json remains, so no temporary is left behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"node.json"});
}

// A private key written into a file that others could read stays hidden from
// them; a file without one keeps its mode.
TEST_F(ConfigFiles, SaveWithAPrivateKeyDropsWhatOthersMayDo) {
  struct Case {
    const char* name;
    std::string key;
    mode_t before, after;
  };
  const Case cases[] = {
      {"world-readable with key", "cPriv=", 0644, 0640},
      {"world-writable with key", "cPriv=", 0666, 0660},
      {"private with key", "cPriv=", 0600, 0600},
      {"world-readable without key", "", 0644, 0644},
  };
  // With a non-empty private key, bits for others are cleared and group bits kept (0644 to 0640,
  // 0666 to 0660); without a key the mode is left as it was.
  for (const auto& c : cases) {
    const std::string p = path("client.json");
    // Each round saves a keyless record first, then sets the mode under test.
    ASSERT_TRUE(SaveClient(p, clientWithTunnel("old"))) << c.name;
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0) << c.name;
    ClientConfig cfg = clientWithTunnel("new");
    cfg.wireGuardPrivateKey = c.key;
    ASSERT_TRUE(SaveClient(p, cfg)) << c.name;
    EXPECT_EQ(modeOf(p), c.after) << c.name;
  }
}

TEST_F(ConfigFiles, SaveThroughSymlinkReplacesTheLinkedFile) {
  fs::create_directory(path("real"));
  ASSERT_TRUE(SaveClient(path("real/client.json"), clientWithTunnel("old")));
  fs::create_symlink(path("real/client.json"), path("client.json"));
  ASSERT_TRUE(SaveClient(path("client.json"), clientWithTunnel("new")));
  EXPECT_TRUE(fs::is_symlink(path("client.json")));
  auto got = LoadClient(path("real/client.json"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tunnelName, "new");
}

TEST_F(ConfigFiles, FailedSaveLeavesOldFileAndNoTemporary) {
  const std::string p = path("node.json");
  const NodeConfig old = node("old");
  ASSERT_TRUE(SaveNode(p, old));
  const std::string before = read(p);

  // A write that runs out of room half-way: the file size limit turns the
  // second write into EFBIG instead of a signal.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* prev = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  // 64 bytes lets the start of the write through and cuts it off, since the new record is over 4
  // KiB.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and handler are restored right after the save, before any ASSERT can return early
  // and leave them in force.
  auto st = SaveNode(p, node("new", std::string(4096, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, prev);
  ASSERT_FALSE(st);
  // rfind from position 0 checks that the message starts with the prefix.
  EXPECT_EQ(st.error().message().rfind("write " + p + ": ", 0), 0u) << st.error().message();
  EXPECT_EQ(read(p), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"node.json"});
}

TEST_F(ConfigFiles, SaveFailuresAreReportedAndCreateNothing) {
  write(path("plain"), "x");
  fs::create_directory(path("taken.json"));
  struct Case {
    std::string target;
    std::string prefix;
  };
  // A regular file in the way fails at its mkdir however deep the target lies; a folder at the
  // target itself lets the write through and fails at rename.
  const Case cases[] = {
      {path("plain/node.json"), "mkdir " + path("plain") + ": not a directory"},
      {path("plain/sub/node.json"), "mkdir " + path("plain") + ": not a directory"},
      {path("taken.json"), "rename " + path("taken.json") + ": "},
  };
  for (const auto& c : cases) {
    auto st = SaveNode(c.target, node("x"));
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
  }
  EXPECT_EQ(read(path("plain")), "x");
  // Nothing was created inside the folder or beside it.
  EXPECT_TRUE(fs::is_empty(path("taken.json")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "taken.json"}));
}

// Scans PATH by hand, skipping empty entries, to decide whether the test can run.
bool haveWg() {
  const char* env = std::getenv("PATH");
  std::stringstream ss(env != nullptr ? env : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / "wg").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<unsigned char> fromBase64(const std::string& text) {
  // Decoded output is never longer than the text, so its size is enough room; a decode error
  // returns an empty vector, which fails the size checks.
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

TEST(ConfigKeys, PublicKeyIsTheX25519OfThePrivateKey) {
  if (!haveWg()) GTEST_SKIP() << "wg is not installed";
  ASSERT_GE(sodium_init(), 0);
  auto first = GenerateWireGuardKeyPair();
  ASSERT_TRUE(first) << first.error().message();
  auto second = GenerateWireGuardKeyPair();
  ASSERT_TRUE(second) << second.error().message();
  // Two calls give different private keys, so a fixed key would be caught.
  EXPECT_NE(first->first, second->first);

  for (const auto& [priv, pub] : {*first, *second}) {
    // 44 base64 characters with padding hold 32 bytes.
    ASSERT_EQ(priv.size(), 44u);
    ASSERT_EQ(pub.size(), 44u);
    auto secret = fromBase64(priv);
    auto expectedPub = fromBase64(pub);
    ASSERT_EQ(secret.size(), 32u);
    ASSERT_EQ(expectedPub.size(), 32u);
    unsigned char derived[crypto_scalarmult_BYTES];
    // crypto_scalarmult_base computes the X25519 public key of the secret, so equality shows the
    // public key wg printed matches its private key.
    ASSERT_EQ(crypto_scalarmult_base(derived, secret.data()), 0);
    EXPECT_EQ(std::vector<unsigned char>(derived, derived + sizeof derived), expectedPub);
  }
}

TEST_F(ConfigFiles, KeyGenerationFailuresAreErrors) {
  {
    // A PATH holding only the still-empty scratch folder hides any wg.
    ScopedEnv path("PATH", dir_.string());
    auto got = GenerateWireGuardKeyPair();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "exec: \"wg\": executable file not found in $PATH");
  }
  // A tool that prints a key but then refuses to derive: its complaint is kept.
  write(path("wg"),
        "#!/bin/sh\n"
        "if [ \"$1\" = genkey ]; then echo AAAA; exit 0; fi\n"
        "read key; echo \"bad key $key\" >&2; exit 3\n");
  ASSERT_EQ(::chmod(path("wg").c_str(), 0755), 0);
  ScopedEnv path("PATH", dir_.string());
  auto got = GenerateWireGuardKeyPair();
  ASSERT_FALSE(got);
  // The fake tool succeeds for genkey and fails at the pubkey step, so the error names that
  // subcommand, its exit status and its trimmed stderr, which carries the key it read.
  EXPECT_EQ(got.error().message(), "wg pubkey: exit status 3: bad key AAAA");
}

TEST(ConfigMachine, OutboundAddressIsEmptyOrAnIp) {
  const std::string ip = DetectOutboundIP();
  // An empty result is accepted; anything else must parse as IPv4 or IPv6.
  if (ip.empty()) return;
  unsigned char buf[16];
  EXPECT_TRUE(::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1) << ip;
}

}  // namespace
}  // namespace vorl::config
