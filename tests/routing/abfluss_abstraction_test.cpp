/*
 * Checks how an abstraction turns the flow it sees into the amount it takes, whether by share, by
 * rule table or from a file, and how it writes that amount to a table. Make configures an object,
 * parses one description line and then reads its rule section; Take asks it for one hourly amount.
 * The running total passed to Take links abstractions that share a flow, and the flow grid carries
 * the flow of the receiving zone. Input and output go to one temporary directory.
 */
#include "routing/abfluss_abstraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

// Abstractions of subbasin 1; on 3.6 km2 in an hourly step 1 m3/s is 1 mm.
class Abstraction : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  // The slash is part of the string because the output paths are expected as this root followed
  // directly by the file name.
  std::string root = dir.Dir().string() + "/";
  std::vector<routing_tracer_record> tracers = std::vector<routing_tracer_record>(1);
  slot_rows flow = slot_rows(1, std::vector<float>(3, 0.0f));
  long start[4] = {2001, 3, 1, 0};

  AL_class Make(const std::string& text, const std::string& rules = "", float area = 3.6f) {
    abstraction_setup s;
    s.diag = capture.Diag();
    s.tracers = &tracers;
    // Entry 0 of the vector is not counted, so the fixture's single entry means no tracer.
    s.tracer_count = static_cast<int>(tracers.size()) - 1;
    s.subbasin_code = 1;
    s.subbasin_area = area;
    s.area_factor = 1;
    s.time_step = 60;
    s.input_dir = root.c_str();
    s.output_dir = root.c_str();
    AL_class al;
    al.Configure(s);
    // The code passed here is the number the text starts with; atoi skips the leading blank and
    // stops after the digits.
    al.ParseDescription(nullptr, std::atoi(text.c_str()), text, 1, start[0], start[1], start[2],
                        start[3]);
    if (!rules.empty()) {
      TextFile control(rules);
      al.ReadRules(control.get());
    }
    return al;
  }
  // taken goes in as what earlier abstractions took and comes back with this amount added. Month 0
  // makes it a warm-up call.
  float Take(AL_class& al, float available, double& taken, long month = 3) {
    return al.ComputeAbstraction(flow, taken, available, 2001, month, 1, 0);
  }
  float Take(AL_class& al, float available) {
    double taken = 0;
    return Take(al, available, taken);
  }
};

TEST_F(Abstraction, ShareAboveTheMinimumFlow) {
  AL_class al = Make(" 1 (mode = intern, 2, 0.5, 10 mm)");
  EXPECT_TRUE(al.FeedsInflow());
  EXPECT_FALSE(al.WritesTable());
  // Minimum 2, share 0.5, limit 10: a flow of 8 gives (8 - 2) * 0.5 = 3, 100 would give 49 and is
  // cut to 10, and a flow below 2 gives nothing.
  const struct {
    float available, amount;
  } cases[] = {{8, 3}, {3, 0.5f}, {1.5f, 0}, {100, 10}, {-1, 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(Take(al, c.available), c.amount) << c.available;

  // A second abstraction sees what the first left, its share still of the whole flow.
  AL_class second = Make(" 2 = intern 3 0.5 10");
  double taken = 0;
  EXPECT_FLOAT_EQ(Take(al, 8, taken), 3);
  EXPECT_FLOAT_EQ(Take(second, 8, taken), 2);  // (8 - 3) * 0.5 would leave 2.5 of 5
  EXPECT_DOUBLE_EQ(taken, 5);

  // m3/s on 100 km2 in an hour.
  AL_class cubic = Make(" 3 = extern ex3.txt 1 0.5 10 m3/s)", "", 100);
  // 1 m3/s is 3600 m3 in the hour, or 0.036 mm on 100 km2; on the 50 km2 set below the same volume
  // is 0.072 mm.
  EXPECT_NEAR(cubic.min_flow, 0.036, 1e-7);
  EXPECT_NEAR(cubic.max_amount, 0.36, 1e-7);
  EXPECT_EQ(cubic.output_file, root + "ex3.txt");
  // The zone grid's area replaces the control file's.
  cubic.SetArea(50);
  EXPECT_NEAR(cubic.min_flow, 0.072, 1e-7);

  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {" 4 (mode intern 2 0.5 10)", "for abstraction 4: no \"=\" after its code"},
      {" 4 = internal 2 0.5 10", "the modus \"internal\" is not supported for abstraction 4"},
      {" 4 = intern 2 0.5", "min_flow, fraction and max_amount not found"},
      {" 4 = extern", "no output file after the mode word"},
      {" 4 = from_file column = 1 output_file = o.txt", "no \"input_file =\" found"},
      {" 4 = from_file input_file = in.txt output_file = o.txt", "no \"column =\" found"},
      {" 4 = from_file input_file = in.txt column = 1", "no \"output_file =\" found"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    // Parsing fails inside Make, so the whole call has to sit in the lambda.
    ExpectFatal(44, b.message, [&] { Make(b.text); });
  }
}

TEST_F(Abstraction, RuleAmounts) {
  const std::string rule =
      "[abstraction_rule_abstraction_5]\n3\n1 0\n2 0.5\n4 1.5\nTargetCap = 2\n";
  AL_class al = Make(" 5 = extern_with_rule al5.txt", rule);
  // Between rows the amount is interpolated: 3 lies midway between 2 and 4 and gives 1, midway
  // between 0.5 and 1.5. Beyond the last row the amount stays at 1.5.
  const struct { float flow, amount; } cases[] = {{0.5f, 0}, {1, 0}, {3, 1}, {10, 1.5f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(Take(al, c.flow), c.amount) << c.flow;
  double earlier = 2.5;
  EXPECT_FLOAT_EQ(Take(al, 3, earlier), 0.5f);  // cut to what the others left

  // The receiving subbasin (zone 2, 3.6 km2) holds 1 m3/s: the capacity of 2 leaves 1.
  flow[0][2] = 1;
  AL_class intern = Make(" 5 = intern_with_rule", rule);
  intern.ConnectInflow(2, 3.6f, 1);
  EXPECT_FLOAT_EQ(Take(intern, 10), 1);
  // The zone now holds 3, more than the capacity of 2, so the room left counts as 0 and not as -1.
  flow[0][2] = 3;
  EXPECT_FLOAT_EQ(Take(intern, 10), 0);
  EXPECT_FLOAT_EQ(Take(al, 10), 1.5f);  // never connected, never capped
  // Without a TargetCap line a connected abstraction ignores the 3 already in the zone and takes
  // the full 7.
  AL_class uncapped = Make(" 5 = intern_with_rule", "[abstraction_rule_abstraction_5]\n1\n0 7\n");
  uncapped.ConnectInflow(2, 3.6f, 1);
  EXPECT_FLOAT_EQ(Take(uncapped, 10), 7);

  ExpectFatal(34, "\"TargetCap =\" is followed by one capacity per column, 2 numbers", [&] {
    Make(" 5 = intern_with_rule",
         "[abstraction_rule_abstraction_5]\n1 90 366\n0 1 2\nTargetCap = 3\n");
  });
  // The number 5 matches, but the section name must also carry the kind, abstraction and not
  // reservoir.
  ExpectFatal(34, "section [abstraction_rule_abstraction_5] not found",
              [&] { Make(" 5 = intern_with_rule", "[abstraction_rule_reservoir_5]\n1\n0 0\n"); });
}

TEST_F(Abstraction, FromFile) {
  dir.Write("in.txt",
            "amounts\n"
            "2001 2 28 23 9 9\n"
            "2001 3 1 0 0.5 -2\n"
            "2001 3 1 1 20 1\n"
            "2001 3 1 2 -9999 1\n");
  AL_class al = Make(" 6 = from_file input_file = in.txt column = 0 output_file = out6.txt");
  EXPECT_EQ(al.output_file, root + "out6.txt");
  double none = 0;
  // In warm-up the reader stays on its row, so three calls give 0.5 and the first dated call gives
  // it again. The row of 28 February lies before the start and is passed over.
  for (int warmup = 0; warmup < 3; ++warmup) EXPECT_FLOAT_EQ(Take(al, 10, none, 0), 0.5f);
  EXPECT_FLOAT_EQ(Take(al, 10), 0.5f);
  EXPECT_FLOAT_EQ(Take(al, 4), 4);   // 20 cut to what flows
  EXPECT_FLOAT_EQ(Take(al, 10), 0);  // -9999
  AL_class negative = Make(" 7 = from_file input_file = in.txt column = 1 output_file = o7.txt");
  EXPECT_FLOAT_EQ(Take(negative, 10), 0);
  AL_class outside = Make(" 8 = from_file input_file = in.txt column = 5 output_file = o8.txt");
  // A column the file lacks gives 0 and no error.
  EXPECT_FLOAT_EQ(Take(outside, 10), 0);

  start[3] = 5;
  ExpectFatal(38, "starting date 1.3.2001, 5. h in " + root + "in.txt not found.",
              [&] { Make(" 6 = from_file input_file = in.txt column = 0 output_file = o.txt"); });
  ExpectFatal(37, "error opening " + root + "none.txt for abstraction 6",
              [&] { Make(" 6 = from_file input_file = none.txt column = 0 output_file = o.txt"); });
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(Abstraction, OutputTable) {
  {
    SCOPED_TRACE("no tracer: 7281 rows held");
    AL_class al = Make(" 2 = extern ex2.txt 0 1 10");
    // The buffer takes 7281 rows, so the file has just its three header lines until one more row
    // forces the held ones out. That last row then waits for FlushBuffers.
    for (int i = 0; i < 7281; ++i) al.AppendOutputRow(2001, 3, 1, 5, {1.5f});
    EXPECT_EQ(Lines(root + "ex2.txt").size(), 3u);
    al.AppendOutputRow(2001, 3, 1, 6, {2.5f});
    const auto lines = Lines(root + "ex2.txt");
    ASSERT_EQ(lines.size(), 3u + 7281);
    EXPECT_EQ(lines[0], "abstraction_2");
    EXPECT_EQ(lines[1], "YY\tMM\tDD\tHH\tm^3/s");
    EXPECT_EQ(lines[2], "YY\tMM\tDD\tHH\t----------");
    EXPECT_EQ(lines[3], "2001\t 3\t 1\t 5\t1.5");
    al.FlushBuffers(1);
    EXPECT_EQ(Lines(root + "ex2.txt").back(), "2001\t 3\t 1\t 6\t2.5");
  }
  {
    SCOPED_TRACE("one tracer");
    // The entry stays for the blocks that follow, so their rows carry two values, the flow and one
    // tracer.
    tracers.emplace_back();
    tracers.back().name = "chl";
    AL_class al =
        Make(" 2 = extern_with_rule t2.txt", "[abstraction_rule_abstraction_2]\n1\n0 0\n");
    al.AppendOutputRow(2001, 3, 1, 5, {1.5f, 0.25f});
    al.FlushBuffers(1);
    const auto lines = Lines(root + "t2.txt");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "YY\tMM\tDD\tHH\tm^3/s\tchl");
    EXPECT_EQ(lines[2], "YY\tMM\tDD\tHH\t----------\t----------");
    EXPECT_EQ(lines[3], "2001\t 3\t 1\t 5\t1.5\t0.25");
  }
  {
    SCOPED_TRACE("intern writes nothing");
    AL_class al = Make(" 3 = intern 0 1 10");
    // The captured text still holds messages of the earlier tables, so the search starts behind
    // them.
    const size_t before = capture.ConsoleText().size();
    al.AppendOutputRow(2001, 3, 1, 5, {1.5f, 0.f});
    al.FlushBuffers(1);
    EXPECT_EQ(capture.ConsoleText().find("flushing to disk", before), std::string::npos);
  }
  ExpectFatal(37, "error opening " + root + "no/dir.txt for abstraction 2",
              [&] { Make(" 2 = extern no/dir.txt 0 1 10"); });
  AL_class gone = Make(" 2 = extern gone.txt 0 1 10");
  gone.AppendOutputRow(2001, 3, 1, 5, {1.f, 0.f});
  std::filesystem::remove(root + "gone.txt");
  // A directory under the table's name cannot be opened for writing, so the flush fails with code
  // 61, where a failure while the description is read has code 37.
  std::filesystem::create_directory(root + "gone.txt");
  ExpectFatal(61, "error opening " + root + "gone.txt for abstraction 2",
              [&] { gone.FlushBuffers(1); });
}

// Rows that cannot be written when they are flushed (a full disk) are the writing error,
// naming the file.
TEST_F(Abstraction, FailedTableWrite) {
  AL_class al = Make(" 2 = extern ex2.txt 0 1 10");
  // On Linux /dev/full opens normally and refuses the bytes written to it, so the failure falls in
  // the writing and not in the opening.
  al.output_file = "/dev/full";
  al.AppendOutputRow(2001, 3, 1, 5, {1.5f});
  ExpectFatal(18, "write error /dev/full", [&] { al.FlushBuffers(1); });
}

}  // namespace
