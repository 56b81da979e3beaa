// The history figures: a table written by the engine's own history database gives exactly the
// numbers of its records, per day, hour, user, service type and server, for the period asked
// and in the zone asked; each table reads as CSV; the server named by each kind of session
// description; a table that is missing, damaged, cut short or not a history table, and a period
// that is no period, are refused in words.
#include "console/history_report.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

// The starts below are counted from this instant in whole days, hours and seconds, so every
// session keeps its place relative to the others.
constexpr DWORD kDec1 = 1796083200;  // 2026-12-01 00:00:00 UTC
constexpr DWORD kDay = 86400;
constexpr DWORD kHour = 3600;

// One history record to write: who, which session type, the description that names the server, the
// start in seconds, the duration in seconds, and the bytes in each direction.
struct Session {
  const char* user;
  DWORD type;
  const char* description;
  DWORD start;
  DWORD duration, in, out;
};

// Known sessions: two on Dec 1, none on Dec 2, two on Dec 3 (one a second before midnight),
// and one on Nov 30 an hour before midnight.
const Session kSessions[] = {
    {"alice", 5, "http://www.example.com/a", kDec1 + 8 * kHour, 10, 1000, 100},
    {"alice", 5, "http://WWW.example.com:8080/b", kDec1 + 9 * kHour + 1800, 20, 2000, 200},
    {"bob", 6, "FTP: anon at ftp.example.org:2121", kDec1 + 3 * kDay - 1, 30, 300, 30},
    {"", 2, "DNS: Address lookup for x.example", kDec1 + 2 * kDay, 0, 50, 40},
    {"bob", 5, "http://www.example.com/c", kDec1 - kHour, 5, 5, 5},
};

// Each test starts from a fresh table of the five known sessions, written through the engine's own
// history database into the test's home, so the reader is checked against the writer's real
// layout.
class HistoryReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CHistoryDatabase history;
    history.SetPath(home_.path());
    std::string why;
    ASSERT_TRUE(history.Open(&why)) << why;
    for (const Session& s : kSessions) {
      CHistoryRecord r;
      r.ComputerName = "PC";
      r.UserName = s.user;
      r.ClientAddress = "192.168.1.20";
      r.SessionType = s.type;
      r.Description = s.description;
      r.Start = s.start;
      r.Duration = s.duration;
      r.BytesIn = s.in;
      r.BytesOut = s.out;
      // Every session must be added, so no test runs on a table holding fewer records than
      // kSessions lists.
      ASSERT_GT(history.AddRecord(r), 0);
    }
    // Closed before any test reads it, so the file holds all five records; the cut-short case
    // below expects its header to count 5.
    history.Close();
  }

  // A refused read fails the test without stopping it: the empty JSON returned then fails the
  // comparisons that follow, and the reason is printed.
  nlohmann::ordered_json Figures(const ConsoleHistoryPeriod& period) {
    nlohmann::ordered_json figures;
    std::string why;
    EXPECT_TRUE(ReadHistoryFigures(table_, period, figures, why)) << why;
    return figures;
  }

  TestHome home_;
  // Declared after home_, so the home exists when its path builds the table's name.
  const std::string table_ = home_.File("history.dbf");
};

using J = nlohmann::ordered_json;

// Dec 1 to Dec 3 keeps four of the five sessions, since the Nov 30 one falls outside: bytes in
// 1000+2000+300+50 = 3350, out 100+200+30+40 = 370, seconds 10+20+30+0 = 60, users alice, bob and
// the empty name = 3.
TEST_F(HistoryReportTest, APeriodGivesTheNumbersOfItsRecords) {
  const J figures = Figures({"2026-12-01", "2026-12-03"});
  EXPECT_EQ(figures["Period"], J::parse(R"({"From":"2026-12-01","To":"2026-12-03",
                                             "UtcOffsetMinutes":0})"));
  EXPECT_EQ(figures["Totals"], J::parse(R"({"Sessions":4,"BytesIn":3350,"BytesOut":370,
                                             "Seconds":60,"Users":3})"));
  // Dec 2 is listed with zeros, so each day of the period has an entry whether or not it holds a
  // session.
  EXPECT_EQ(figures["Days"], J::parse(R"([
      {"Date":"2026-12-01","Sessions":2,"BytesIn":3000,"BytesOut":300},
      {"Date":"2026-12-02","Sessions":0,"BytesIn":0,"BytesOut":0},
      {"Date":"2026-12-03","Sessions":2,"BytesIn":350,"BytesOut":70}])"));
  // Sessions are counted by their start hour: 0 for the DNS lookup at Dec 3 00:00, 8 and 9 for
  // alice's two, and 23 for bob's FTP at 23:59:59.
  std::vector<int> hours(24);
  hours[0] = hours[8] = hours[9] = hours[23] = 1;
  ASSERT_EQ(figures["Hours"].size(), 24u);
  for (int h = 0; h < 24; ++h) {
    EXPECT_EQ(figures["Hours"][h]["Hour"], h);
    EXPECT_EQ(figures["Hours"][h]["Sessions"], hours[h]) << "hour " << h;
  }
  // The session with no user counts as a user of its own under the empty name, which is why Totals
  // has 3 users.
  EXPECT_EQ(figures["Users"], J::parse(R"([
      {"User":"alice","Sessions":2,"BytesIn":3000,"BytesOut":300,"Seconds":30},
      {"User":"bob","Sessions":1,"BytesIn":300,"BytesOut":30,"Seconds":30},
      {"User":"","Sessions":1,"BytesIn":50,"BytesOut":40,"Seconds":0}])"));
  EXPECT_EQ(figures["Services"], J::parse(R"([
      {"Type":2,"Service":"DNS","Sessions":1,"BytesIn":50,"BytesOut":40},
      {"Type":5,"Service":"WWW","Sessions":2,"BytesIn":3000,"BytesOut":300},
      {"Type":6,"Service":"FTP","Sessions":1,"BytesIn":300,"BytesOut":30}])"));
  // The two WWW descriptions differ in case and port yet count as one server; the DNS lookup names
  // no server and is not listed.
  EXPECT_EQ(figures["Servers"], J::parse(R"([
      {"Server":"www.example.com","Sessions":2,"BytesIn":3000,"BytesOut":300},
      {"Server":"ftp.example.org","Sessions":1,"BytesIn":300,"BytesOut":30}])"));
}

// Which records fall in the period moves with its ends and with the zone's offset.
TEST_F(HistoryReportTest, TheEndsAndTheZoneChooseTheRecords) {
  // Each case gives the period asked, the ends the figures report, the total of sessions, and the
  // sessions of each reported day in order.
  struct Case {
    ConsoleHistoryPeriod period;
    const char* from;
    const char* to;
    int sessions;
    std::vector<int> perDay;
  } cases[] = {
      {{}, "2026-11-30", "2026-12-03", 5, {1, 2, 0, 2}},
      {{"2026-12-02", ""}, "2026-12-02", "2026-12-03", 2, {0, 2}},
      {{"", "2026-12-01"}, "2026-11-30", "2026-12-01", 3, {1, 2}},
      // An hour east of UTC: Nov 30 23:00 is Dec 1, Dec 3 23:59:59 is Dec 4.
      {{"2026-12-01", "2026-12-03", 60}, "2026-12-01", "2026-12-03", 4, {3, 0, 1}},
      {{"2026-12-05", "2026-12-06"}, "2026-12-05", "2026-12-06", 0, {0, 0}},
      {{"2026-12-01", "2026-12-01", 0, 1}, "2026-12-01", "2026-12-01", 2, {2}},
  };
  // An end left empty takes the day of the earliest or latest record: with neither given, the
  // period runs from 2026-11-30 to 2026-12-03. A period with no records, Dec 5 to 6, still lists
  // its two days with zero sessions.
  for (const Case& c : cases) {
    const std::string label = c.period.from + ".." + c.period.to + " offset " +
                              std::to_string(c.period.utcOffsetMinutes);
    const J figures = Figures(c.period);
    EXPECT_EQ(figures["Period"]["From"], c.from) << label;
    EXPECT_EQ(figures["Period"]["To"], c.to) << label;
    EXPECT_EQ(figures["Totals"]["Sessions"], c.sessions) << label;
    std::vector<int> perDay;
    for (const J& day : figures["Days"]) perDay.push_back(day["Sessions"].get<int>());
    EXPECT_EQ(perDay, c.perDay) << label;
    // The servers listed never exceed the period's topServers; the last case sets it to 1, so at
    // most one server is listed there.
    EXPECT_LE(figures["Servers"].size(), c.period.topServers) << label;
  }
}

TEST_F(HistoryReportTest, EachTableReadsAsCsv) {
  J figures = Figures({"2026-12-01", "2026-12-03"});
  std::string csv, why;
  // Each CSV has a header row of the table's keys, then one line per entry, every line ended by
  // CRLF.
  ASSERT_TRUE(HistoryFiguresCsv(figures, "days", csv, why)) << why;
  EXPECT_EQ(csv,
            "Date,Sessions,BytesIn,BytesOut\r\n2026-12-01,2,3000,300\r\n"
            "2026-12-02,0,0,0\r\n2026-12-03,2,350,70\r\n");
  ASSERT_TRUE(HistoryFiguresCsv(figures, "services", csv, why)) << why;
  EXPECT_EQ(csv,
            "Type,Service,Sessions,BytesIn,BytesOut\r\n2,DNS,1,50,40\r\n5,WWW,2,3000,300\r\n"
            "6,FTP,1,300,30\r\n");
  // Texts that a spreadsheet would split or run are quoted or defused.
  figures["Users"] = J::parse(R"j([{"User":"a,\"b\"","Sessions":1,"BytesIn":2,"BytesOut":3,
                                   "Seconds":4},
                                  {"User":"=cmd()","Sessions":0,"BytesIn":0,"BytesOut":0,
                                   "Seconds":0}])j");
  // "a,"b"" holds a comma and quotes, so it is wrapped in quotes with each inner quote doubled;
  // "=cmd()" begins with =, so it is prefixed with an apostrophe and a spreadsheet reads it as
  // text.
  ASSERT_TRUE(HistoryFiguresCsv(figures, "users", csv, why)) << why;
  EXPECT_EQ(csv,
            "User,Sessions,BytesIn,BytesOut,Seconds\r\n\"a,\"\"b\"\"\",1,2,3,4\r\n"
            "'=cmd(),0,0,0,0\r\n");
  // Every table HistoryFigureTables names must convert, even with Users replaced; a name it does
  // not list is refused, quoted in the reason.
  for (const std::string& table : HistoryFigureTables())
    EXPECT_TRUE(HistoryFiguresCsv(figures, table, csv, why)) << table;
  EXPECT_FALSE(HistoryFiguresCsv(figures, "machines", csv, why));
  EXPECT_NE(why.find("no table \"machines\""), std::string::npos) << why;
}

// Dates must be real days written as YYYY-MM-DD with a two-digit month and day, so Feb 30,
// "2026-1-01" and words are refused; so is an end before the start, and a span longer than 3660
// days, such as 2000-01-01 to 2026-12-01.
TEST_F(HistoryReportTest, APeriodThatIsNoPeriodIsRefused) {
  struct Case {
    ConsoleHistoryPeriod period;
    const char* error;
  } cases[] = {
      {{"2026-02-30", ""}, "bad date \"2026-02-30\": give a day as YYYY-MM-DD"},
      {{"", "2026-1-01"}, "bad date \"2026-1-01\""},
      {{"yesterday", ""}, "bad date \"yesterday\""},
      {{"2026-12-03", "2026-12-01"}, "the period ends (2026-12-01) before it starts (2026-12-03)"},
      {{"2000-01-01", "2026-12-01"}, "is longer than 3660 days"},
  };
  for (const Case& c : cases) {
    J figures;
    std::string why;
    EXPECT_FALSE(ReadHistoryFigures(table_, c.period, figures, why)) << c.error;
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
  }
}

// A table that does not read as a history table gives the reason and its path; the file is
// left as it was.
TEST_F(HistoryReportTest, ABadTableIsRefusedInWords) {
  const std::string good = ReadWholeFile(table_);
  // The dBASE header: a 32-byte file header, one 32-byte descriptor for each of the 12 fields, and
  // a terminator byte, 417 bytes in all.
  const size_t header = 32 + 12 * 32 + 1;
  // One record: the deletion flag, 222 bytes of fields before BYTESIN, BYTESIN's 10 bytes and the
  // last field's 10, 243 in all.
  const size_t width = 243;
  std::string garbled = good;
  // The first record's BYTESIN (after the flag and 10+20+20+20+15+15+2+100+10+10 bytes).
  garbled.replace(header + 1 + 222, 10, "      12x ");
  std::string noField = good;
  // The twelfth descriptor, after the 32-byte file header and eleven others, is renamed BYTESUP
  // and NUL-padded to the 8 bytes it replaces, so the layout still reads but BYTESOUT is gone.
  noField.replace(32 + 11 * 32, 8, std::string("BYTESUP\0", 8));
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "not a dBASE table: shorter than its header"},
      {"not a table", "just some text, no table at all, certainly not a dBASE one", "not a"},
      {"cut inside its third record", good.substr(0, header + 2 * width + 100),
       "cut short: its header counts 5 records, the file holds 2 whole ones"},
      {"a number that is not one", garbled, "record 1: BYTESIN is not a number: \"12x\""},
      {"a field missing", noField, "not a history table: it has no field BYTESOUT"},
  };
  // Each damaged form is written over the table and must be refused with its reason, led by the
  // table's path and ": ", and the file's bytes must be left unchanged. The cut case, header + 2 ×
  // 243 + 100 bytes, holds two whole records while its header still counts five.
  for (const Case& c : cases) {
    WriteWholeFile(table_, c.bytes);
    J figures;
    std::string why;
    EXPECT_FALSE(ReadHistoryFigures(table_, {}, figures, why)) << c.what;
    EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.rfind(table_ + ": ", 0), 0u) << c.what << ": " << why;
    EXPECT_EQ(ReadWholeFile(table_), c.bytes) << c.what;
  }
  ::unlink(table_.c_str());
  J figures;
  std::string why;
  EXPECT_FALSE(ReadHistoryFigures(table_, {}, figures, why));
  EXPECT_NE(why.find("Cannot open"), std::string::npos) << why;
}

// korvane-console history report gives the same figures, as JSON, as CSV and as a person's
// tables; a bad period is bad usage (2), a table that does not read a refusal (1).
TEST_F(HistoryReportTest, TheCommandLineReportsTheSameFigures) {
  // TZ=UTC puts the program in UTC, matching the zero offset of the in-process figures it is
  // compared with.
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  auto run = [&](std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), {KORVANE_BUILD_DIR "/korvane-console"});
    ChildProcess child = StartChild(args, &environment);
    output.clear();
    // A child that could not start gives -2, which differs from the exit codes 0, 1 and 2 the
    // tests expect.
    return child.pid < 0 ? -2 : FinishChild(&child, &output, 60000);
  };
  const std::vector<std::string> period = {"--table", table_, "--from", "2026-12-01", "--to",
                                           "2026-12-03"};
  std::string output;
  std::vector<std::string> args = {"--json", "history", "report"};
  args.insert(args.end(), period.begin(), period.end());
  ASSERT_EQ(run(args, output), 0) << output;
  // The --json output must parse into exactly the figures read in-process; parsing with exceptions
  // off turns bad output into a failed comparison rather than a throw.
  EXPECT_EQ(J::parse(output, nullptr, false), Figures({"2026-12-01", "2026-12-03"})) << output;

  args = {"history", "report", "--csv", "servers"};
  args.insert(args.end(), period.begin(), period.end());
  // --csv servers prints only that table, in the same CSV form as HistoryFiguresCsv.
  ASSERT_EQ(run(args, output), 0) << output;
  EXPECT_EQ(output,
            "Server,Sessions,BytesIn,BytesOut\r\nwww.example.com,2,3000,300\r\n"
            "ftp.example.org,1,300,30\r\n");

  args = {"history", "report"};
  args.insert(args.end(), period.begin(), period.end());
  ASSERT_EQ(run(args, output), 0) << output;
  // Without --json or --csv, the report is written as text: a summary line with the first test's
  // totals, then the tables.
  for (const char* line : {"History 2026-12-01 to 2026-12-03: 4 sessions, 3350 bytes in, 370 "
                           "bytes out, 3 users",
                           "2026-12-02  0         0         0", "(none)", "www.example.com"})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

  // A 13th month is bad usage, exit 2, and so is an unknown CSV table; a file that is no table is
  // a refusal, exit 1, with the path leading the reason.
  EXPECT_EQ(run({"history", "report", "--table", table_, "--from", "2026-13-01"}, output), 2);
  EXPECT_NE(output.find("bad date \"2026-13-01\""), std::string::npos) << output;
  EXPECT_EQ(run({"history", "report", "--table", table_, "--csv", "machines"}, output), 2);
  WriteWholeFile(table_, "no table");
  EXPECT_EQ(run({"history", "report", "--table", table_}, output), 1);
  EXPECT_NE(output.find(table_ + ": not a dBASE table"), std::string::npos) << output;
}

// The server is the host a description names, lowercased and without port or user: a URL gives its
// host, "X: user at host" the host after "at", mappings and links the address after the arrow,
// SOCKS5 the host it connects to. Descriptions naming no host, such as a DNS lookup, a WRP control
// session or a bare scheme, give an empty text.
TEST(HistoryServer, TheHostThatEachKindOfDescriptionNames) {
  struct Case {
    const char* description;
    const char* server;
  } cases[] = {
      {"http://www.example.com/index.html", "www.example.com"},
      {"http://WWW.Example.COM:8080/x?y", "www.example.com"},
      {"ftp://anne@ftp.example.org/pub", "ftp.example.org"},
      {"SSL://secure.example.net:443", "secure.example.net"},
      {"VDOLive://video.example.com:7000/clip", "video.example.com"},
      {"FTP: anne at ftp.example.org:2121", "ftp.example.org"},
      {"POP3: bob at mail.example.com", "mail.example.com"},
      {"UDPMapping: 192.168.1.5:1024 -> 10.0.0.1:53", "10.0.0.1"},
      {"TCPLink: 192.168.1.5:1030 <-> 10.0.0.9:80", "10.0.0.9"},
      {"TCPMapping: Connected to smtp.example.com:25", "smtp.example.com"},
      {"SOCKS5 Connect host.example.com:80", "host.example.com"},
      {"Telnet: bbs.example.com", "bbs.example.com"},
      {"Telnet: bbs.example.com:2323", "bbs.example.com"},
      {"POP3:", ""},
      {"http://", ""},
      {"DNS: Address lookup for www.example.com", ""},
      {"POP3: user bob piped through proxy", ""},
      {"WRP Control Session - app.exe", ""},
      {"http: GET /index.html", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HistoryServerOf(c.description), c.server) << c.description;
}

}  // namespace
