// URLs; Basic credentials on the wire, never in a log line; TLS against Python's ssl server
// (tests/peers.py); supervisord over its Unix socket and over HTTP with a password.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support.h"

using namespace XmlRpc;
using namespace corvane::test;
using Kind = XmlRpcClient::ErrorKind;

namespace {

struct TempDir {
  char name[25] = "/tmp/corvane-test-XXXXXX";
  const std::string path = ::mkdtemp(name) ? name : "/nonexistent";
  ~TempDir() { std::filesystem::remove_all(path); }
};

Process peer(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_PYTHON, CORVANE_PEERS});
  return Process(args);
}

std::string withPort(const std::string& url, int port) {
  return url + ":" + std::to_string(port);
}

TEST(ClientUrl, EachAcceptedUrlIsCalledAsItSaysAndEachRejectedOneNamesItsFault) {
  const std::pair<std::string, std::string> accepted[] = {
      {"http://example.org", "http://example.org:80/RPC2"},
      {"HTTPS://u:secret@example.org/", "https://example.org:443/"},
      {"http://[::1]:8080/x?y=1#part", "http://[::1]:8080/x?y=1"},
      {"http://u@10.0.0.1:1?q", "http://10.0.0.1:1/?q"},
      {"https://[fe80::1]", "https://[fe80::1]:443/RPC2"},
      {"unix:///run/supervisor.sock", "unix:///run/supervisor.sock"}};
  for (const auto& [url, shown] : accepted) {
    if (shown.rfind("https", 0) == 0 && !XmlRpcConnection::tlsBuilt())
      EXPECT_THROW(XmlRpcClient client(url), XmlRpcException);
    else
      EXPECT_EQ(XmlRpcClient(url).url(), shown);
  }
  const std::pair<std::string, std::string> rejected[] = {
      {"ftp://u:secret@h/", "does not begin with http://, https:// or unix://"},
      {"http://u:secret@h:0/", "the port is not a number from 1 to 65535 (\"0\")"},
      {"http://h:65536", "(\"65536\")"},
      {"http://h:/", "(\"\")"},
      {"http://u:secret@/x", "no host"},
      {"http://u:secret@[::1:80/", "the bracket around the IPv6 address is not closed"},
      {"http://[::g]/", "no IPv6 address in the brackets"},
      {"http://[::1]x/", "text after the bracketed IPv6 address"},
      {"unix://run/s.sock", "the Unix socket path is not absolute"},
      {"unix:///" + std::string(120, 's'), "the Unix socket path is too long"},
      {"http://u:se%zcret@h/", "a bad percent escape in the password"},
      {"http://u%4:secret@h", "a bad percent escape in the user name"}};
  for (const auto& [url, fault] : rejected) {
    try {
      XmlRpcClient client(url);
      ADD_FAILURE() << url;
    } catch (const XmlRpcException& e) {
      EXPECT_EQ(e.getMessage().rfind("XmlRpcClient: bad URL: ", 0), 0u);
      EXPECT_NE(e.getMessage().find(fault), std::string::npos) << e.getMessage();
      EXPECT_EQ(e.getMessage().find("secret"), std::string::npos);
    }
  }
}

// Three calls on one connection: credentials from the URL, from setBasicAuth (long enough for
// the base64 coder to break it into lines), then a 401 page.
TEST(ClientAuth, CredentialsGoOnTheWireAndNeverIntoALogOrErrorLine) {
  ScriptedServer server({{{{okReply()}},
                          {{okReply()}},
                          {{"HTTP/1.1 401 Unauthorized\r\nContent-length: 2\r\n\r\nNo"}}}});
  XmlRpcClient client(withPort("http://us%40er:p%3Ass%20w%40rd@127.0.0.1", server.port()) + "/api");
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("A", 1, result));
  const std::string sesame(60, 's');
  client.setBasicAuth("Aladdin", sesame);
  EXPECT_TRUE(client.execute("A", 1, result));
  EXPECT_FALSE(client.execute("A", 1, result));
  EXPECT_TRUE(client.lastError().kind == Kind::HTTP &&
              client.lastError().message.find("(HTTP/1.1 401 Unauthorized)") != std::string::npos);

  const std::string head = "POST /api HTTP/1.1\r\nUser-Agent: CORVANE 0.7\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\nAuthorization: Basic ";
  const std::string coded[] = {"dXNAZXI6cDpzcyB3QHJk",
                               "QWxhZGRpbjpzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3N"
                               "zc3Nzc3Nzc3Nzc3Nzc3Nzc3M="};
  for (int i : {0, 1})  // the first call's credentials, then the second's
    EXPECT_EQ(server.requests().at(i).rfind(head + coded[i] + "\r\nContent-Type: text/xml\r\n", 0),
              0u);
  server.logs.insert(server.logs.end(), server.errors.begin(), server.errors.end());
  server.logs.push_back(client.lastError().message);
  int hidden = 0;
  for (const std::string& line : server.logs) {
    for (const std::string& secret : {coded[0], coded[1], std::string("p:ss w@rd"), sesame})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    hidden += line.find("\r\nAuthorization: Basic (hidden)\r\n") != std::string::npos;
  }
  EXPECT_EQ(hidden, 3);
  std::ifstream maps("/proc/self/maps");  // a plain call never loads OpenSSL
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(maps), {}).find("libssl"),
            std::string::npos);
}

// Each row: the server, the host called, the path, the options, and how the call ends.
TEST(ClientTls, VerifiesTheServerFailsEachWayWithItsKindAndKeepsItsConnection) {
  if (!XmlRpcConnection::tlsBuilt()) GTEST_SKIP() << "built without TLS (CORVANE_TLS=OFF)";
  TempDir dir;
  const Process good = peer({"tls", dir.path}), self = peer({"tls", dir.path, "--cert", "self"}),
                other = peer({"tls", dir.path, "--cert", "other"}),
                wantsCert = peer({"tls", dir.path, "--client-ca"}),
                closer = peer({"tls", dir.path, "--close-after-handshake"}),
                kept = peer({"tls", dir.path});
  int silentPort = 0;
  const Fd silent = bound(&silentPort);  // takes connections and never answers
  const std::string verifyFailed = "TLS error (certificate verify failed: ", d = dir.path + "/",
                    ca = d + "ca.pem";
  const struct {
    int port;
    const char *host, *path;
    XmlRpcClient::TlsOptions options;
    Kind kind;
    std::string error;
    size_t size = 1;
  } cases[] = {
      // clang-format off
      {good.port(), "127.0.0.1", "/", {ca}, Kind::NONE, ""},
      {good.port(), "localhost", "/", {ca}, Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/", {}, Kind::TLS, verifyFailed + "unable to get local issuer certificate)."},
      {self.port(), "localhost", "/", {ca}, Kind::TLS, verifyFailed + "self-signed certificate)."},
      {other.port(), "127.0.0.1", "/", {ca}, Kind::TLS, verifyFailed + "IP address mismatch)."},
      {other.port(), "localhost", "/", {ca}, Kind::TLS, verifyFailed + "hostname mismatch)."},
      {other.port(), "localhost", "/", {"", "", "", false}, Kind::NONE, ""},
      {wantsCert.port(), "127.0.0.1", "/", {ca}, Kind::TLS,
       "Error in XmlRpcClient::readHeader: TLS error (tlsv13 alert certificate required)."},
      {wantsCert.port(), "127.0.0.1", "/", {ca, d + "client.pem", d + "client.key"}, Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/clean", {ca}, Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/cut", {ca}, Kind::READ,
       "Error in XmlRpcClient::readResponse: the connection ended without TLS close_notify"},
      {good.port(), "127.0.0.1", "/long", {ca}, Kind::HTTP,
       "Error in XmlRpcClient::readHeader: response header beyond the header limit (65536 bytes)."},
      {silentPort, "127.0.0.1", "/", {ca}, Kind::TIMEOUT, "Error in XmlRpcClient::execute: no response within"},
      // Files that do not load: a CA file without certificates, no certificate, a wrong key.
      {silentPort, "127.0.0.1", "/", {d + "ca.key"}, Kind::TLS, "cannot load the CA file " + d + "ca.key ("},
      {silentPort, "127.0.0.1", "/", {"", d + "none.pem"}, Kind::TLS, "cannot load the client certificate " + d + "none.pem ("},
      {silentPort, "127.0.0.1", "/", {"", d + "server.pem", d + "client.key"}, Kind::TLS, "cannot load the private key " + d + "client.key (key "},
      // A write into a connection that the server has closed fails; SIGPIPE would end the test.
      {closer.port(), "127.0.0.1", "/", {ca}, Kind::WRITE, "Error in XmlRpcClient::writeRequest: write error", 32 << 20}};
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + " " + c.error);
    Capture capture;
    XmlRpcClient client(withPort(std::string("https://") + c.host, c.port) + c.path);
    client.setTlsOptions(c.options);
    XmlRpcValue result;
    EXPECT_EQ(client.execute("echo", std::string(c.size, 'x'), result, 1.0), c.kind == Kind::NONE);
    const XmlRpcClient::Error e = client.lastError();
    EXPECT_TRUE(e.kind == c.kind && e.message.find(c.error) != std::string::npos) << e.message;
    const std::string told = XmlRpcClient::checkTlsOptions(c.options);  // the files, up front
    EXPECT_TRUE(c.error.rfind("cannot", 0) == 0 ? told.rfind(c.error, 0) == 0 : told.empty())
        << told;
    // A header's reads stop one byte past its limit, whatever the size of a TLS record.
    EXPECT_EQ(capture.count("XmlRpcClient::readHeader: client has read 65537 bytes"),
              std::string(c.path) == "/long");
  }
  EXPECT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);  // the action the process had, unchanged
  // Ten calls, one connection: TLS 1.3's session tickets after the handshake do not end it.
  Capture capture;
  XmlRpcClient client(withPort("https://localhost", kept.port()) + "/RPC2");
  client.setTlsOptions({ca});
  XmlRpcValue result;
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(client.execute("echo", i, result, 5.0) && result[0] == XmlRpcValue(i));
  EXPECT_TRUE(client.execute("stats", XmlRpcValue(), result, 5.0));
  EXPECT_EQ(std::string(result), std::string("1 connections, 1 handshakes, SNI: localhost"));
  // The server reads the next request and closes without a reply: the call is sent again.
  EXPECT_TRUE(client.execute("drop", "request", result, 5.0));
  EXPECT_TRUE(client.execute("echo", 5, result, 5.0) && result[0] == XmlRpcValue(5));
  // The server closes after this reply: the next call finds it closed and connects anew.
  EXPECT_TRUE(client.execute("drop", "reply", result, 5.0) && waitFor(client.getfd(), POLLIN));
  EXPECT_TRUE(client.execute("echo", 6, result, 5.0) && result[0] == XmlRpcValue(6));
  EXPECT_EQ(capture.count("XmlRpcClient::writeRequest (attempt 2):"), 1);
  EXPECT_EQ(capture.count("XmlRpcConnection::write: TLSv1.3 handshake done"), 3);
  // An address is no name: it goes without SNI. (The server serves one connection at a time.)
  client.close();
  XmlRpcClient byAddress(withPort("https://127.0.0.1", kept.port()));
  byAddress.setTlsOptions({ca});
  EXPECT_TRUE(byAddress.execute("stats", XmlRpcValue(), result, 5.0) &&
              std::string(result) ==
                  "4 connections, 4 handshakes, SNI: localhost localhost localhost ");
  EXPECT_TRUE(capture.errors.empty());
}

TEST(Interop, SupervisordOverItsUnixSocketAndOverHttpWithAPassword) {
  if (::access("/usr/bin/supervisord", X_OK) != 0) GTEST_SKIP() << "supervisord is not installed";
  TempDir dir;
  const Process supervisord = peer({"supervisord", dir.path});
  Capture capture;
  XmlRpcClient local("unix://" + dir.path + "/supervisor.sock"),
      remote(withPort("http://user:p%40ss%3Aword@127.0.0.1", supervisord.port()));
  XmlRpcValue result;
  bool up = false;
  for (int ms = 0; !up && ms < WAIT_MS; ms += 50)
    up = local.execute("supervisor.getAPIVersion", XmlRpcValue(), result, 1.0) || ::usleep(50000);
  ASSERT_TRUE(up && result == XmlRpcValue("3.0"));
  const std::string unixPost = "XmlRpcClient::writeRequest (attempt 1):\nPOST /RPC2 HTTP/1.1\r\n";
  EXPECT_GE(capture.count(unixPost + "User-Agent: CORVANE 0.7\r\nHost: localhost\r\nContent-"), 1);
  EXPECT_TRUE(remote.execute("supervisor.getAPIVersion", XmlRpcValue(), result, 5.0) &&
              result == XmlRpcValue("3.0"));
}

}  // namespace
