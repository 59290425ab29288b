/*
 * Checks conversion between GBK and UTF-8 against literal bytes, so the expected results do not
 * depend on a converter of the host. One test sends a long text through GbkToUtf8 and Utf8ToGbk
 * and compares both results. The other two take one direction each and go through the codes and
 * malformed inputs where a result is easy to get wrong. Neither function reports an error: faults
 * show up only as replacement characters in the output, so their exact number and place are part
 * of what is tested.
 */
#include "jt808/gbk.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

// GBK text must come out the same on every system: the same bytes for the
// same text and the same text, U+FFFD and "?" for the same faults. The tables
// hold the codes where the converters of the systems could part: Windows'
// code page 936 reads the user-defined areas as private-use characters,
// glibc's GBK has no character there.
namespace jt808 {
namespace {

using testing::Hex;

// U+FFFD in UTF-8, the mark that GbkToUtf8 puts where it can't read a byte.
constexpr char kFffd[] = "\xEF\xBF\xBD";

// The two literals run in parallel: the first character, the ideographic comma, is a1a2, the next
// is d2bb, and the last, the fullwidth comma, is a3ac. A character added to the text needs its two
// bytes at the same place in the hexadecimal text.
TEST(Gbk, EveryCharacterOfTheDriversTexts) {
  // Each character of the driver's Chinese texts and of its tests' texts
  // (plates, results, alarms, log lines), as glibc writes them in GBK.
  const std::string text =
      "、一上下不与且东丢两个中串为主之了事于产从仓他代令件传但位低体余侧保信修值停健入"
      "全六共关其内册写减出分列创初删判别到制前剩功加务动包化北匹区十午半协单南占卡参发"
      "取口另台号合同名后向否听启员命响回圆在地址型域基墙处备多够大失头始子字存它安完定"
      "实客容对小少尚尽已布帧常平并序库应度康延建开异弃式引当录形待心志态总息成或户手执"
      "批找报拼持指换据授接支收改放效数整文断新无日时是最有服未本机权束条来析果查标根格"
      "检次止正段每水求汇没法注流测消源火点版牌状率现理生用白的监目直相知矩码确离秒称移"
      "程空立端符第等答管类粘粤累线组终经结给络缓编缺网置者耗能至致色节获蓝行补表被西要"
      "规解警计订议记设识试询该误请读调象败费资赤起超足路跳车转辆边达过运返还进连退送途"
      "通速道部配采重量鉴销错长门闭间阅队防附际降限除随集需非顶项频颜驱驶驾高黄黑齐（）"
      "，";
  const common::Bytes gbk =
      Hex("a1a2d2bbc9cfcfc2b2bbd3ebc7d2b6abb6aac1bdb8f6d6d0b4aeceaad6f7d6aec1cbcac2d3dab2fa"
          "b4d3b2d6cbfbb4fac1eebcfeb4abb5abcebbb5cdcce5d3e0b2e0b1a3d0c5d0ded6b5cda3bda1c8eb"
          "c8abc1f9b9b2b9d8c6e4c4dab2e1d0b4bcf5b3f6b7d6c1d0b4b4b3f5c9bec5d0b1f0b5bdd6c6c7b0"
          "caa3b9a6bcd3cef1b6afb0fcbbafb1b1c6a5c7f8caaecee7b0ebd0adb5a5c4cfd5bcbfa8b2ceb7a2"
          "c8a1bfdac1edcca8bac5bacfcdacc3fbbaf3cff2b7f1ccfdc6f4d4b1c3fccfecbbd8d4b2d4dab5d8"
          "d6b7d0cdd3f2bbf9c7bdb4a6b1b8b6e0b9bbb4f3caa7cdb7cabcd7d3d7d6b4e6cbfcb0b2cdeab6a8"
          "cab5bfcdc8ddb6d4d0a1c9d9c9d0bea1d2d1b2bcd6a1b3a3c6bdb2a2d0f2bfe2d3a6b6c8bfb5d1d3"
          "bda8bfaad2ecc6facabdd2fdb5b1c2bcd0ceb4fdd0c4d6beccacd7dccfa2b3c9bbf2bba7cad6d6b4"
          "c5fad5d2b1a8c6b4b3d6d6b8bbbbbeddcadabdd3d6a7cad5b8c4b7c5d0a7cafdd5fbcec4b6cfd0c2"
          "cedec8d5cab1cac7d7eed3d0b7feceb4b1bebbfac8a8caf8ccf5c0b4cef6b9fbb2e9b1eab8f9b8f1"
          "bcecb4ced6b9d5fdb6cec3bfcbaec7f3bbe3c3bbb7a8d7a2c1f7b2e2cffbd4b4bbf0b5e3b0e6c5c6"
          "d7b4c2cacfd6c0edc9fad3c3b0d7b5c4bce0c4bfd6b1cfe0d6aabed8c2ebc8b7c0ebc3ebb3c6d2c6"
          "b3ccbfd5c1a2b6cbb7fbb5dab5c8b4f0b9dcc0e0d5b3d4c1c0dbcfdfd7e9d6d5beadbde1b8f8c2e7"
          "bbbab1e0c8b1cdf8d6c3d5dfbac4c4dcd6c1d6c2c9abbddabbf1c0b6d0d0b2b9b1edb1bbcef7d2aa"
          "b9e6bde2beafbcc6b6a9d2e9bcc7c9e8cab6cad4d1afb8c3cef3c7ebb6c1b5f7cff3b0dcb7d1d7ca"
          "b3e0c6f0b3acd7e3c2b7ccf8b3b5d7aac1beb1dfb4efb9fdd4cbb7b5bbb9bdf8c1accdcbcbcdcdbe"
          "cda8cbd9b5c0b2bfc5e4b2c9d6d8c1bfbcf8cffab4edb3a4c3c5b1d5bce4d4c4b6d3b7c0b8bdbcca"
          "bdb5cfdeb3fdcbe6bcafd0e8b7c7b6a5cfeec6b5d1d5c7fdcabbbcddb8dfbbc6badac6eba3a8a3a9"
          "a3ac");
  EXPECT_EQ(Utf8ToGbk(text), gbk);
  EXPECT_EQ(GbkToUtf8(gbk), text);
}

// An unreadable pair costs one U+FFFD and uses up only its lead byte; reading resumes at the trail
// byte. So aa a1 41 gives U+FFFD for aa, then a1 41 is tried as a pair and fails as well, and 41
// is left as A. In a1 40 41 the 40 survives as @. In aa a1 d4 c1 the retry finds the valid pair
// a1d4, and c1 is left without a trail byte. Byte 80 is the euro sign only when it stands alone;
// after the lead byte 81 it completes a character.
TEST(Gbk, ReadingWhereConvertersDiffer) {
  // A std::string, so that the rows can join it to other text with +.
  const std::string f = kFffd;
  struct Case {
    const char* name;
    const char* gbk;
    std::string want;
  } cases[] = {
      {"plate", "d4c1413030303031", "粤A00001"},
      {"a lone 0x80 is the euro sign", "418042", "A€B"},
      {"0xFF is no character", "41ff42", "A" + f + "B"},
      {"middle dot", "a1a4", "·"},
      {"em dash", "a1aa", "—"},
      {"horizontal bar", "a844", "―"},
      {"fullwidth cent sign", "a1e9", "￠"},
      {"hyphen", "a95c", "‐"},
      {"last code before a user-defined area", "a9ef", "╋"},
      {"user-defined area AAA1-AFFE", "aaa141", f + f + "A"},
      {"user-defined area F8A1-FEFE", "fea141", f + f + "A"},
      {"user-defined area A140-A7A0", "a14041", f + "@A"},
      {"unassigned D7FA-D7FE", "d7fa20", f + f + " "},
      {"unassigned FE50-FEA0", "fe5041", f + "PA"},
      {"m with acute of later standards", "a8bc20", f + f + " "},
      {"vertical forms of later standards", "a6d920", f + f + " "},
      {"lead byte before a bad trail byte", "817f41",
       f + "\x7f"
           "A"},
      {"lead byte cut off at the end", "41d4", "A" + f},
      {"the trail byte of an unreadable pair is read again", "aaa1d4c1", f + "≡" + f},
      {"trail byte 0x80", "8180", "亐"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GbkToUtf8(Hex(c.gbk)), c.want);
  }
}

// A well-formed character without a GBK code becomes one question mark, 3f, however many UTF-8
// bytes it has. For malformed input the count depends on the fault: C0 AF gives two, E0 80 80 and
// F4 90 80 80 one each, and a sequence cut off at the end one for each byte left. An ASCII byte
// after a broken lead byte is kept. Literals are split before A or B because a hexadecimal escape
// would otherwise take the letter as another digit.
TEST(Gbk, WritingWhereConvertersDiffer) {
  struct Case {
    const char* name;
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"euro sign", "€", "80"},
      {"middle dot", "·", "a1a4"},
      {"em dash", "—", "a1aa"},
      {"horizontal bar", "―", "a844"},
      {"fullwidth cent sign", "￠", "a1e9"},
      {"private use U+E000 (code page 936: AAA1)", "\xEE\x80\x80", "3f"},
      {"private use U+E815 (code page 936: FE50)", "\xEE\xA0\x95", "3f"},
      {"private use U+F8F5 (code page 936: FF)", "\xEF\xA3\xB5", "3f"},
      {"U+0080", "\xC2\x80", "3f"},
      {"m with acute", "\xE1\xB8\xBF", "3f"},
      {"katakana middle dot", "\xE3\x83\xBB", "3f"},
      {"outside the BMP", "A😀B", "413f42"},
      {"surrogate written in UTF-8",
       "A\xED\xA0\x80"
       "B",
       "413f42"},
      {"overlong two bytes", "\xC0\xAF", "3f3f"},
      {"overlong three bytes", "\xE0\x80\x80", "3f"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "3f"},
      {"cut off at the end", "A\xE4\xB8", "413f3f"},
      {"lead byte before ASCII",
       "\xE4"
       "A",
       "3f41"},
      {"stray continuation byte",
       "\x80"
       "A",
       "3f41"},
      {"mixed", "请减速 a·€", "c7ebbcf5cbd92061a1a480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are raw GBK bytes, so a fault that happened to look right as text would still be
    // seen.
    EXPECT_EQ(Utf8ToGbk(c.utf8), Hex(c.gbk));
  }
}

}  // namespace
}  // namespace jt808
