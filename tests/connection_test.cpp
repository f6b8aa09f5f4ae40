// How the client reaches its server: URLs, Basic credentials on the wire and never in a log
// line, TLS against Python's ssl server (tests/peers.py) with certificates made by the test,
// and supervisord over its Unix socket and over HTTP with a password.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support.h"

using namespace XmlRpc;
using namespace corvane::test;
using Kind = XmlRpcClient::ErrorKind;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/corvane-test-XXXXXX";
    path = ::mkdtemp(name) ? name : "/nonexistent";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

Process peer(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_PYTHON, CORVANE_PEERS});
  return Process(args);
}

std::string withPort(const std::string& url, int port) {
  return url + ":" + std::to_string(port);
}

XmlRpcClient::TlsOptions tls(const std::string& dir, const char* ca, bool verify = true,
                             const char* cert = "") {
  XmlRpcClient::TlsOptions options;
  options.caFile = *ca ? dir + "/" + ca : "";
  options.certFile = *cert ? dir + "/" + cert + ".pem" : "";
  options.keyFile = *cert ? dir + "/" + cert + ".key" : "";
  options.verifyPeer = verify;
  return options;
}

XmlRpcValue array(std::initializer_list<XmlRpcValue> items) {
  XmlRpcValue out;
  out.setSize(0);
  for (const XmlRpcValue& item : items)
    out[out.size()] = item;
  return out;
}

TEST(ClientUrl, EachAcceptedUrlIsCalledAsItSaysAndEachRejectedOneNamesItsFault) {
  const std::pair<std::string, std::string> accepted[] = {
      {"http://example.org", "http://example.org:80/RPC2"},
      {"HTTPS://u:secret@example.org/", "https://example.org:443/"},
      {"http://[::1]:8080/x?y=1#part", "http://[::1]:8080/x?y=1"},
      {"http://u@10.0.0.1:1?q", "http://10.0.0.1:1/?q"},
      {"https://[fe80::1]", "https://[fe80::1]:443/RPC2"},
      {"unix:///run/supervisor.sock", "unix:///run/supervisor.sock"}};
  for (const auto& [url, shown] : accepted)
    EXPECT_EQ(XmlRpcClient(url).url(), shown);
  const std::pair<std::string, std::string> rejected[] = {
      {"ftp://u:secret@h/", "does not begin with http://, https:// or unix://"},
      {"u:secret@h:80", "does not begin with"},
      {"http://u:secret@h:0/", "the port is not a number from 1 to 65535 (\"0\")"},
      {"http://h:65536", "(\"65536\")"}, {"http://h:8o", "(\"8o\")"}, {"http://h:/", "(\"\")"},
      {"http://u:secret@/x", "no host"}, {"http://:80", "no host"},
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
      EXPECT_NE(e.getMessage().find(fault), std::string::npos)
          << e.getMessage();
      EXPECT_EQ(e.getMessage().find("secret"), std::string::npos);
    }
  }
}

// Three calls on one connection: credentials from the URL, from setBasicAuth (long enough for
// the base64 coder to break it into lines), then a 401 page.
TEST(ClientAuth, CredentialsGoOnTheWireAndNeverIntoALogOrErrorLine) {
  ScriptedServer server(
      {{{{okReply()}}, {{okReply()}}, {{"HTTP/1.1 401 Unauthorized\r\nContent-length: 2\r\n\r\nNo"}}}});
  XmlRpcClient client(withPort("http://us%40er:p%3Ass%20w%40rd@127.0.0.1", server.port()) + "/api");
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("A", 1, result));
  std::string sesame;
  for (int i = 0; i < 8; ++i)
    sesame += "open sesame";
  client.setBasicAuth("Aladdin", sesame);
  EXPECT_TRUE(client.execute("A", 1, result));
  EXPECT_FALSE(client.execute("A", 1, result));
  EXPECT_EQ(client.lastError().kind, Kind::HTTP);
  EXPECT_NE(client.lastError().message.find("(HTTP/1.1 401 Unauthorized)"), std::string::npos);

  const std::string head = "POST /api HTTP/1.1\r\nUser-Agent: CORVANE 0.7\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\nAuthorization: Basic ";
  const std::string coded[] = {
      "dXNAZXI6cDpzcyB3QHJk",
      "QWxhZGRpbjpvcGVuIHNlc2FtZW9wZW4gc2VzYW1lb3BlbiBzZXNhbWVvcGVuIHNlc2FtZW9wZW4gc2VzYW1lb3Bl"
      "biBzZXNhbWVvcGVuIHNlc2FtZW9wZW4gc2VzYW1l"};
  const auto requests = server.requests();
  EXPECT_EQ(requests.at(0).rfind(head + coded[0] + "\r\nContent-Type: text/xml\r\n", 0), 0u);
  EXPECT_EQ(requests.at(2).rfind(head + coded[1] + "\r\nContent-Type: text/xml\r\n", 0), 0u);
  std::vector<std::string> shown = server.logs;
  shown.insert(shown.end(), server.errors.begin(), server.errors.end());
  shown.push_back(client.lastError().message);
  int hidden = 0;
  for (const std::string& line : shown) {
    for (const std::string& secret : {coded[0], coded[1], std::string("p:ss w@rd"), sesame})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    hidden += line.find("\r\nAuthorization: Basic (hidden)\r\n") != std::string::npos;
  }
  EXPECT_EQ(hidden, 3);
  // A plain call never loads OpenSSL.
  std::ifstream maps("/proc/self/maps");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(maps), {}).find("libssl"), std::string::npos);
}

// Each row: the server, the host called, the path, the options, and how the call ends.
TEST(ClientTls, VerifiesTheServerAndFailsEachWayWithItsKind) {
  TempDir dir;
  const Process good = peer({"tls", dir.path}), self = peer({"tls", dir.path, "--cert", "self"}),
                other = peer({"tls", dir.path, "--cert", "other"}),
                wantsCert = peer({"tls", dir.path, "--client-ca"}),
                closer = peer({"tls", dir.path, "--close-after-handshake"});
  int silentPort = 0;
  const Fd silent = bound(&silentPort);  // takes connections and never answers
  const std::string verifyFailed = "TLS error (certificate verify failed: ";
  const struct {
    int port;
    const char *host, *path;
    XmlRpcClient::TlsOptions options;
    Kind kind;
    std::string error;
    size_t size = 1;
  } cases[] = {
      {good.port(), "127.0.0.1", "/", tls(dir.path, "ca.pem"), Kind::NONE, ""},
      {good.port(), "localhost", "/", tls(dir.path, "ca.pem"), Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/", tls(dir.path, ""), Kind::TLS,
       verifyFailed + "unable to get local issuer certificate)."},
      {self.port(), "localhost", "/", tls(dir.path, "ca.pem"), Kind::TLS,
       verifyFailed + "self-signed certificate)."},
      {other.port(), "127.0.0.1", "/", tls(dir.path, "ca.pem"), Kind::TLS,
       verifyFailed + "IP address mismatch)."},
      {other.port(), "localhost", "/", tls(dir.path, "ca.pem"), Kind::TLS,
       verifyFailed + "hostname mismatch)."},
      {other.port(), "localhost", "/", tls(dir.path, "", false), Kind::NONE, ""},
      {wantsCert.port(), "127.0.0.1", "/", tls(dir.path, "ca.pem"), Kind::TLS,
       "Error in XmlRpcClient::readHeader: TLS error (tlsv13 alert certificate required)."},
      {wantsCert.port(), "127.0.0.1", "/", tls(dir.path, "ca.pem", true, "client"), Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/clean", tls(dir.path, "ca.pem"), Kind::NONE, ""},
      {good.port(), "127.0.0.1", "/cut", tls(dir.path, "ca.pem"), Kind::READ,
       "Error in XmlRpcClient::readResponse: the connection ended without TLS close_notify"},
      {silentPort, "127.0.0.1", "/", tls(dir.path, "ca.pem"), Kind::TIMEOUT,
       "Error in XmlRpcClient::execute: no response within the time limit"},
      // A write into a connection that the server has closed fails; SIGPIPE would end the test.
      {closer.port(), "127.0.0.1", "/", tls(dir.path, "ca.pem"), Kind::WRITE,
       "Error in XmlRpcClient::writeRequest: write error", 32 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + " " + c.error);
    Capture capture;
    XmlRpcClient client(withPort(std::string("https://") + c.host, c.port) + c.path);
    client.setTlsOptions(c.options);
    XmlRpcValue result;
    EXPECT_EQ(client.execute("echo", std::string(c.size, 'x'), result, 1.0), c.kind == Kind::NONE);
    EXPECT_EQ(client.lastError().kind, c.kind);
    EXPECT_NE(client.lastError().message.find(c.error), std::string::npos)
        << client.lastError().message;
  }
  struct sigaction pipe;
  EXPECT_TRUE(::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL);
  const std::pair<XmlRpcClient::TlsOptions, std::string> checks[] = {
      {tls(dir.path, "ca.pem", true, "client"), ""},
      {tls(dir.path, "ca.key"), "cannot load the CA file " + dir.path + "/ca.key"},
      {tls(dir.path, "", true, "nothing"), "cannot load the client certificate " + dir.path},
      {tls(dir.path, "", true, "server"), ""}};
  for (auto [options, fault] : checks) {
    if (fault.empty() && options.certFile.find("server") != std::string::npos) {
      options.keyFile = dir.path + "/client.key";
      fault = "cannot load the private key " + options.keyFile + " (key values mismatch)";
    }
    const std::string told = XmlRpcClient::checkTlsOptions(options);
    EXPECT_EQ(told.substr(0, fault.size()), fault);
    EXPECT_EQ(told.empty(), fault.empty());
  }
}

// Session tickets of TLS 1.3 come after the handshake; the kept connection takes them in.
TEST(ClientTls, OneHandshakeCarriesManyCallsAndAConnectionDroppedIsMadeAnew) {
  TempDir dir;
  const Process server = peer({"tls", dir.path});
  Capture capture;
  XmlRpcClient client(withPort("https://localhost", server.port()) + "/RPC2");
  client.setTlsOptions(tls(dir.path, "ca.pem"));
  XmlRpcValue result, names;
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(client.execute("echo", i, result, 5.0) && result[0] == XmlRpcValue(i));
  names[0] = "localhost";
  EXPECT_TRUE(client.execute("stats", XmlRpcValue(), result, 5.0));
  EXPECT_EQ(result, array({1, 1, names}));
  // The server reads the next request and closes without a reply: the call is sent again.
  EXPECT_TRUE(client.execute("dropNext", XmlRpcValue(), result, 5.0));
  EXPECT_TRUE(client.execute("echo", 5, result, 5.0) && result[0] == XmlRpcValue(5));
  EXPECT_EQ(capture.count("XmlRpcClient::writeRequest (attempt 2):"), 1);
  EXPECT_EQ(capture.count("XmlRpcConnection::write: TLSv1.3 handshake done"), 2);
  // An address is no name: it goes without SNI.
  XmlRpcClient byAddress(withPort("https://127.0.0.1", server.port()));
  byAddress.setTlsOptions(tls(dir.path, "ca.pem"));
  names[1] = "localhost";
  names[2] = "";
  EXPECT_TRUE(byAddress.execute("stats", XmlRpcValue(), result, 5.0));
  EXPECT_EQ(result, array({3, 3, names}));
  EXPECT_TRUE(capture.errors.empty());
}

TEST(Interop, SupervisordOverItsUnixSocketAndOverHttpWithAPassword) {
  if (::access("/usr/bin/supervisord", X_OK) != 0) GTEST_SKIP() << "supervisord is not installed";
  TempDir dir;
  const Process supervisord = peer({"supervisord", dir.path});
  Capture capture;
  XmlRpcClient local("unix://" + dir.path + "/supervisor.sock"),
      remote(withPort("http://user:p%40ss%3Aword@127.0.0.1", supervisord.port())),
      wrong(withPort("http://127.0.0.1", supervisord.port()));
  wrong.setBasicAuth("user", "wrong password");
  XmlRpcValue result;
  bool up = false;
  for (int ms = 0; !up && ms < WAIT_MS; ms += 50)
    up = local.execute("supervisor.getAPIVersion", XmlRpcValue(), result, 1.0) || ::usleep(50000);
  ASSERT_TRUE(up);
  EXPECT_EQ(result, XmlRpcValue("3.0"));
  EXPECT_TRUE(remote.execute("supervisor.getAPIVersion", XmlRpcValue(), result, 5.0));
  EXPECT_EQ(result, XmlRpcValue("3.0"));
  EXPECT_FALSE(wrong.execute("supervisor.getAPIVersion", XmlRpcValue(), result, 5.0));
  EXPECT_EQ(wrong.lastError().kind, Kind::HTTP);
  EXPECT_NE(wrong.lastError().message.find(" 401 Unauthorized)"), std::string::npos);
  capture.logs.push_back(wrong.lastError().message);
  capture.logs.insert(capture.logs.end(), capture.errors.begin(), capture.errors.end());
  for (const std::string& line : capture.logs)
    for (const char* secret :
         {"p@ss:word", "wrong password", "dXNlcjpwQHNzOndvcmQ=", "dXNlcjp3cm9uZyBwYXNzd29yZA=="})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
