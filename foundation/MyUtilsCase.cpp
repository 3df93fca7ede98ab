#include "foundation/MyUtils.h"

#include <stdexcept>

namespace MyUtils
{
TSpecialChars::TSpecialChars(const char* lower, const char* upper)
{
  ToUpperMap()[lower] = upper;
  ToLowerMap()[upper] = lower;
}

std::map<std::string, std::string>& TSpecialChars::ToUpperMap()
{
  static std::map<std::string, std::string> map;
  return map;
}

std::map<std::string, std::string>& TSpecialChars::ToLowerMap()
{
  static std::map<std::string, std::string> map;
  return map;
}

namespace
{
// Lower-case letter, upper-case partner; every one a 2-byte UTF-8 sequence.
TSpecialChars SpecialChars[] = {
  {"\xC3\xA0", "\xC3\x80"},  // U+00E0 à / U+00C0 À
  {"\xC3\xA1", "\xC3\x81"},  // U+00E1 á / U+00C1 Á
  {"\xC3\xA2", "\xC3\x82"},  // U+00E2 â / U+00C2 Â
  {"\xC3\xA3", "\xC3\x83"},  // U+00E3 ã / U+00C3 Ã
  {"\xC3\xA4", "\xC3\x84"},  // U+00E4 ä / U+00C4 Ä
  {"\xC3\xA5", "\xC3\x85"},  // U+00E5 å / U+00C5 Å
  {"\xC3\xA6", "\xC3\x86"},  // U+00E6 æ / U+00C6 Æ
  {"\xC3\xA7", "\xC3\x87"},  // U+00E7 ç / U+00C7 Ç
  {"\xC3\xA8", "\xC3\x88"},  // U+00E8 è / U+00C8 È
  {"\xC3\xA9", "\xC3\x89"},  // U+00E9 é / U+00C9 É
  {"\xC3\xAA", "\xC3\x8A"},  // U+00EA ê / U+00CA Ê
  {"\xC3\xAB", "\xC3\x8B"},  // U+00EB ë / U+00CB Ë
  {"\xC3\xAC", "\xC3\x8C"},  // U+00EC ì / U+00CC Ì
  {"\xC3\xAD", "\xC3\x8D"},  // U+00ED í / U+00CD Í
  {"\xC3\xAE", "\xC3\x8E"},  // U+00EE î / U+00CE Î
  {"\xC3\xAF", "\xC3\x8F"},  // U+00EF ï / U+00CF Ï
  {"\xC3\xB0", "\xC3\x90"},  // U+00F0 ð / U+00D0 Ð
  {"\xC3\xB1", "\xC3\x91"},  // U+00F1 ñ / U+00D1 Ñ
  {"\xC3\xB2", "\xC3\x92"},  // U+00F2 ò / U+00D2 Ò
  {"\xC3\xB3", "\xC3\x93"},  // U+00F3 ó / U+00D3 Ó
  {"\xC3\xB4", "\xC3\x94"},  // U+00F4 ô / U+00D4 Ô
  {"\xC3\xB5", "\xC3\x95"},  // U+00F5 õ / U+00D5 Õ
  {"\xC3\xB6", "\xC3\x96"},  // U+00F6 ö / U+00D6 Ö
  {"\xC3\xB8", "\xC3\x98"},  // U+00F8 ø / U+00D8 Ø
  {"\xC3\xB9", "\xC3\x99"},  // U+00F9 ù / U+00D9 Ù
  {"\xC3\xBA", "\xC3\x9A"},  // U+00FA ú / U+00DA Ú
  {"\xC3\xBB", "\xC3\x9B"},  // U+00FB û / U+00DB Û
  {"\xC3\xBC", "\xC3\x9C"},  // U+00FC ü / U+00DC Ü
  {"\xC3\xBD", "\xC3\x9D"},  // U+00FD ý / U+00DD Ý
  {"\xC3\xBE", "\xC3\x9E"},  // U+00FE þ / U+00DE Þ
  {"\xC3\xBF", "\xC5\xB8"},  // U+00FF ÿ / U+0178 Ÿ
  {"\xC4\x81", "\xC4\x80"},  // U+0101 ā / U+0100 Ā
  {"\xC4\x83", "\xC4\x82"},  // U+0103 ă / U+0102 Ă
  {"\xC4\x85", "\xC4\x84"},  // U+0105 ą / U+0104 Ą
  {"\xC4\x87", "\xC4\x86"},  // U+0107 ć / U+0106 Ć
  {"\xC4\x89", "\xC4\x88"},  // U+0109 ĉ / U+0108 Ĉ
  {"\xC4\x8B", "\xC4\x8A"},  // U+010B ċ / U+010A Ċ
  {"\xC4\x8D", "\xC4\x8C"},  // U+010D č / U+010C Č
  {"\xC4\x8F", "\xC4\x8E"},  // U+010F ď / U+010E Ď
  {"\xC4\x91", "\xC4\x90"},  // U+0111 đ / U+0110 Đ
  {"\xC4\x93", "\xC4\x92"},  // U+0113 ē / U+0112 Ē
  {"\xC4\x95", "\xC4\x94"},  // U+0115 ĕ / U+0114 Ĕ
  {"\xC4\x97", "\xC4\x96"},  // U+0117 ė / U+0116 Ė
  {"\xC4\x99", "\xC4\x98"},  // U+0119 ę / U+0118 Ę
  {"\xC4\x9B", "\xC4\x9A"},  // U+011B ě / U+011A Ě
  {"\xC4\x9D", "\xC4\x9C"},  // U+011D ĝ / U+011C Ĝ
  {"\xC4\x9F", "\xC4\x9E"},  // U+011F ğ / U+011E Ğ
  {"\xC4\xA1", "\xC4\xA0"},  // U+0121 ġ / U+0120 Ġ
  {"\xC4\xA3", "\xC4\xA2"},  // U+0123 ģ / U+0122 Ģ
  {"\xC4\xA5", "\xC4\xA4"},  // U+0125 ĥ / U+0124 Ĥ
  {"\xC4\xA7", "\xC4\xA6"},  // U+0127 ħ / U+0126 Ħ
  {"\xC4\xA9", "\xC4\xA8"},  // U+0129 ĩ / U+0128 Ĩ
  {"\xC4\xAB", "\xC4\xAA"},  // U+012B ī / U+012A Ī
  {"\xC4\xAD", "\xC4\xAC"},  // U+012D ĭ / U+012C Ĭ
  {"\xC4\xAF", "\xC4\xAE"},  // U+012F į / U+012E Į
  {"\xC4\xB1", "\xC4\xB0"},  // U+0131 ı / U+0130 İ
  {"\xC4\xB3", "\xC4\xB2"},  // U+0133 ĳ / U+0132 Ĳ
  {"\xC4\xB5", "\xC4\xB4"},  // U+0135 ĵ / U+0134 Ĵ
  {"\xC4\xB7", "\xC4\xB6"},  // U+0137 ķ / U+0136 Ķ
  {"\xC4\xBA", "\xC4\xB9"},  // U+013A ĺ / U+0139 Ĺ
  {"\xC4\xBC", "\xC4\xBB"},  // U+013C ļ / U+013B Ļ
  {"\xC4\xBE", "\xC4\xBD"},  // U+013E ľ / U+013D Ľ
  {"\xC5\x80", "\xC4\xBF"},  // U+0140 ŀ / U+013F Ŀ
  {"\xC5\x82", "\xC5\x81"},  // U+0142 ł / U+0141 Ł
  {"\xC5\x84", "\xC5\x83"},  // U+0144 ń / U+0143 Ń
  {"\xC5\x86", "\xC5\x85"},  // U+0146 ņ / U+0145 Ņ
  {"\xC5\x88", "\xC5\x87"},  // U+0148 ň / U+0147 Ň
  {"\xC5\x8B", "\xC5\x8A"},  // U+014B ŋ / U+014A Ŋ
  {"\xC5\x8D", "\xC5\x8C"},  // U+014D ō / U+014C Ō
  {"\xC5\x8F", "\xC5\x8E"},  // U+014F ŏ / U+014E Ŏ
  {"\xC5\x91", "\xC5\x90"},  // U+0151 ő / U+0150 Ő
  {"\xC5\x93", "\xC5\x92"},  // U+0153 œ / U+0152 Œ
  {"\xC5\x95", "\xC5\x94"},  // U+0155 ŕ / U+0154 Ŕ
  {"\xC5\x97", "\xC5\x96"},  // U+0157 ŗ / U+0156 Ŗ
  {"\xC5\x99", "\xC5\x98"},  // U+0159 ř / U+0158 Ř
  {"\xC5\x9B", "\xC5\x9A"},  // U+015B ś / U+015A Ś
  {"\xC5\x9D", "\xC5\x9C"},  // U+015D ŝ / U+015C Ŝ
  {"\xC5\x9F", "\xC5\x9E"},  // U+015F ş / U+015E Ş
  {"\xC5\xA1", "\xC5\xA0"},  // U+0161 š / U+0160 Š
  {"\xC5\xA3", "\xC5\xA2"},  // U+0163 ţ / U+0162 Ţ
  {"\xC5\xA5", "\xC5\xA4"},  // U+0165 ť / U+0164 Ť
  {"\xC5\xA7", "\xC5\xA6"},  // U+0167 ŧ / U+0166 Ŧ
  {"\xC5\xA9", "\xC5\xA8"},  // U+0169 ũ / U+0168 Ũ
  {"\xC5\xAB", "\xC5\xAA"},  // U+016B ū / U+016A Ū
  {"\xC5\xAD", "\xC5\xAC"},  // U+016D ŭ / U+016C Ŭ
  {"\xC5\xAF", "\xC5\xAE"},  // U+016F ů / U+016E Ů
  {"\xC5\xB1", "\xC5\xB0"},  // U+0171 ű / U+0170 Ű
  {"\xC5\xB3", "\xC5\xB2"},  // U+0173 ų / U+0172 Ų
  {"\xC5\xB5", "\xC5\xB4"},  // U+0175 ŵ / U+0174 Ŵ
  {"\xC5\xB7", "\xC5\xB6"},  // U+0177 ŷ / U+0176 Ŷ
  {"\xC5\xBA", "\xC5\xB9"},  // U+017A ź / U+0179 Ź
  {"\xC5\xBC", "\xC5\xBB"},  // U+017C ż / U+017B Ż
  {"\xC5\xBE", "\xC5\xBD"},  // U+017E ž / U+017D Ž
  {"\xC6\x83", "\xC6\x82"},  // U+0183 ƃ / U+0182 Ƃ
  {"\xC6\x85", "\xC6\x84"},  // U+0185 ƅ / U+0184 Ƅ
  {"\xC6\x88", "\xC6\x87"},  // U+0188 ƈ / U+0187 Ƈ
  {"\xC6\x8C", "\xC6\x8B"},  // U+018C ƌ / U+018B Ƌ
  {"\xC6\x92", "\xC6\x91"},  // U+0192 ƒ / U+0191 Ƒ
  {"\xC6\x99", "\xC6\x98"},  // U+0199 ƙ / U+0198 Ƙ
  {"\xC6\xA1", "\xC6\xA0"},  // U+01A1 ơ / U+01A0 Ơ
  {"\xC6\xA3", "\xC6\xA2"},  // U+01A3 ƣ / U+01A2 Ƣ
  {"\xC6\xA5", "\xC6\xA4"},  // U+01A5 ƥ / U+01A4 Ƥ
  {"\xC6\xA8", "\xC6\xA7"},  // U+01A8 ƨ / U+01A7 Ƨ
  {"\xC6\xAD", "\xC6\xAC"},  // U+01AD ƭ / U+01AC Ƭ
  {"\xC6\xB0", "\xC6\xAF"},  // U+01B0 ư / U+01AF Ư
  {"\xC6\xB4", "\xC6\xB3"},  // U+01B4 ƴ / U+01B3 Ƴ
  {"\xC6\xB6", "\xC6\xB5"},  // U+01B6 ƶ / U+01B5 Ƶ
  {"\xC6\xB9", "\xC6\xB8"},  // U+01B9 ƹ / U+01B8 Ƹ
  {"\xC6\xBD", "\xC6\xBC"},  // U+01BD ƽ / U+01BC Ƽ
  {"\xC7\x8E", "\xC7\x8D"},  // U+01CE ǎ / U+01CD Ǎ
  {"\xC7\x90", "\xC7\x8F"},  // U+01D0 ǐ / U+01CF Ǐ
  {"\xC7\x92", "\xC7\x91"},  // U+01D2 ǒ / U+01D1 Ǒ
  {"\xC7\x94", "\xC7\x93"},  // U+01D4 ǔ / U+01D3 Ǔ
  {"\xC7\x96", "\xC7\x95"},  // U+01D6 ǖ / U+01D5 Ǖ
  {"\xC7\x98", "\xC7\x97"},  // U+01D8 ǘ / U+01D7 Ǘ
  {"\xC7\x9A", "\xC7\x99"},  // U+01DA ǚ / U+01D9 Ǚ
  {"\xC7\x9C", "\xC7\x9B"},  // U+01DC ǜ / U+01DB Ǜ
  {"\xC7\x9F", "\xC7\x9E"},  // U+01DF ǟ / U+01DE Ǟ
  {"\xC7\xA1", "\xC7\xA0"},  // U+01E1 ǡ / U+01E0 Ǡ
  {"\xC7\xA3", "\xC7\xA2"},  // U+01E3 ǣ / U+01E2 Ǣ
  {"\xC7\xA5", "\xC7\xA4"},  // U+01E5 ǥ / U+01E4 Ǥ
  {"\xC7\xA7", "\xC7\xA6"},  // U+01E7 ǧ / U+01E6 Ǧ
  {"\xC7\xA9", "\xC7\xA8"},  // U+01E9 ǩ / U+01E8 Ǩ
  {"\xC7\xAB", "\xC7\xAA"},  // U+01EB ǫ / U+01EA Ǫ
  {"\xC7\xAD", "\xC7\xAC"},  // U+01ED ǭ / U+01EC Ǭ
  {"\xC7\xAF", "\xC7\xAE"},  // U+01EF ǯ / U+01EE Ǯ
  {"\xC7\xB5", "\xC7\xB4"},  // U+01F5 ǵ / U+01F4 Ǵ
  {"\xC7\xB9", "\xC7\xB8"},  // U+01F9 ǹ / U+01F8 Ǹ
  {"\xC7\xBB", "\xC7\xBA"},  // U+01FB ǻ / U+01FA Ǻ
  {"\xC7\xBD", "\xC7\xBC"},  // U+01FD ǽ / U+01FC Ǽ
  {"\xC7\xBF", "\xC7\xBE"},  // U+01FF ǿ / U+01FE Ǿ
  {"\xC8\x81", "\xC8\x80"},  // U+0201 ȁ / U+0200 Ȁ
  {"\xC8\x83", "\xC8\x82"},  // U+0203 ȃ / U+0202 Ȃ
  {"\xC8\x85", "\xC8\x84"},  // U+0205 ȅ / U+0204 Ȅ
  {"\xC8\x87", "\xC8\x86"},  // U+0207 ȇ / U+0206 Ȇ
  {"\xC8\x89", "\xC8\x88"},  // U+0209 ȉ / U+0208 Ȉ
  {"\xC8\x8B", "\xC8\x8A"},  // U+020B ȋ / U+020A Ȋ
  {"\xC8\x8D", "\xC8\x8C"},  // U+020D ȍ / U+020C Ȍ
  {"\xC8\x8F", "\xC8\x8E"},  // U+020F ȏ / U+020E Ȏ
  {"\xC8\x91", "\xC8\x90"},  // U+0211 ȑ / U+0210 Ȑ
  {"\xC8\x93", "\xC8\x92"},  // U+0213 ȓ / U+0212 Ȓ
  {"\xC8\x95", "\xC8\x94"},  // U+0215 ȕ / U+0214 Ȕ
  {"\xC8\x97", "\xC8\x96"},  // U+0217 ȗ / U+0216 Ȗ
  {"\xC8\x99", "\xC8\x98"},  // U+0219 ș / U+0218 Ș
  {"\xC8\x9B", "\xC8\x9A"},  // U+021B ț / U+021A Ț
  {"\xC8\x9D", "\xC8\x9C"},  // U+021D ȝ / U+021C Ȝ
  {"\xC8\x9F", "\xC8\x9E"},  // U+021F ȟ / U+021E Ȟ
  {"\xC8\xA3", "\xC8\xA2"},  // U+0223 ȣ / U+0222 Ȣ
  {"\xC8\xA5", "\xC8\xA4"},  // U+0225 ȥ / U+0224 Ȥ
  {"\xC8\xA7", "\xC8\xA6"},  // U+0227 ȧ / U+0226 Ȧ
  {"\xC8\xA9", "\xC8\xA8"},  // U+0229 ȩ / U+0228 Ȩ
  {"\xC8\xAB", "\xC8\xAA"},  // U+022B ȫ / U+022A Ȫ
  {"\xC8\xAD", "\xC8\xAC"},  // U+022D ȭ / U+022C Ȭ
  {"\xC8\xAF", "\xC8\xAE"},  // U+022F ȯ / U+022E Ȯ
  {"\xC8\xB1", "\xC8\xB0"},  // U+0231 ȱ / U+0230 Ȱ
  {"\xC8\xB3", "\xC8\xB2"},  // U+0233 ȳ / U+0232 Ȳ
  {"\xC8\xBC", "\xC8\xBB"},  // U+023C ȼ / U+023B Ȼ
  {"\xC9\x82", "\xC9\x81"},  // U+0242 ɂ / U+0241 Ɂ
  {"\xC9\x89", "\xC9\x88"},  // U+0249 ɉ / U+0248 Ɉ
  {"\xC9\x8B", "\xC9\x8A"},  // U+024B ɋ / U+024A Ɋ
  {"\xC9\x8D", "\xC9\x8C"},  // U+024D ɍ / U+024C Ɍ
  {"\xC9\x8F", "\xC9\x8E"},  // U+024F ɏ / U+024E Ɏ
  {"\xCE\xB1", "\xCE\x91"},  // U+03B1 α / U+0391 Α
  {"\xCE\xB2", "\xCE\x92"},  // U+03B2 β / U+0392 Β
  {"\xCE\xB3", "\xCE\x93"},  // U+03B3 γ / U+0393 Γ
  {"\xCE\xB4", "\xCE\x94"},  // U+03B4 δ / U+0394 Δ
  {"\xCE\xB5", "\xCE\x95"},  // U+03B5 ε / U+0395 Ε
  {"\xCE\xB6", "\xCE\x96"},  // U+03B6 ζ / U+0396 Ζ
  {"\xCE\xB7", "\xCE\x97"},  // U+03B7 η / U+0397 Η
  {"\xCE\xB8", "\xCE\x98"},  // U+03B8 θ / U+0398 Θ
  {"\xCE\xB9", "\xCE\x99"},  // U+03B9 ι / U+0399 Ι
  {"\xCE\xBA", "\xCE\x9A"},  // U+03BA κ / U+039A Κ
  {"\xCE\xBB", "\xCE\x9B"},  // U+03BB λ / U+039B Λ
  {"\xCE\xBC", "\xCE\x9C"},  // U+03BC μ / U+039C Μ
  {"\xCE\xBD", "\xCE\x9D"},  // U+03BD ν / U+039D Ν
  {"\xCE\xBE", "\xCE\x9E"},  // U+03BE ξ / U+039E Ξ
  {"\xCE\xBF", "\xCE\x9F"},  // U+03BF ο / U+039F Ο
  {"\xCF\x80", "\xCE\xA0"},  // U+03C0 π / U+03A0 Π
  {"\xCF\x81", "\xCE\xA1"},  // U+03C1 ρ / U+03A1 Ρ
  {"\xCF\x83", "\xCE\xA3"},  // U+03C3 σ / U+03A3 Σ
  {"\xCF\x84", "\xCE\xA4"},  // U+03C4 τ / U+03A4 Τ
  {"\xCF\x85", "\xCE\xA5"},  // U+03C5 υ / U+03A5 Υ
  {"\xCF\x86", "\xCE\xA6"},  // U+03C6 φ / U+03A6 Φ
  {"\xCF\x87", "\xCE\xA7"},  // U+03C7 χ / U+03A7 Χ
  {"\xCF\x88", "\xCE\xA8"},  // U+03C8 ψ / U+03A8 Ψ
  {"\xCF\x89", "\xCE\xA9"},  // U+03C9 ω / U+03A9 Ω
  {"\xCF\x8A", "\xCE\xAA"},  // U+03CA ϊ / U+03AA Ϊ
  {"\xCF\x8B", "\xCE\xAB"},  // U+03CB ϋ / U+03AB Ϋ
  {"\xCF\x99", "\xCF\x98"},  // U+03D9 ϙ / U+03D8 Ϙ
  {"\xCF\x9B", "\xCF\x9A"},  // U+03DB ϛ / U+03DA Ϛ
  {"\xCF\x9D", "\xCF\x9C"},  // U+03DD ϝ / U+03DC Ϝ
  {"\xCF\x9F", "\xCF\x9E"},  // U+03DF ϟ / U+03DE Ϟ
  {"\xCF\xA1", "\xCF\xA0"},  // U+03E1 ϡ / U+03E0 Ϡ
  {"\xCF\xA3", "\xCF\xA2"},  // U+03E3 ϣ / U+03E2 Ϣ
  {"\xCF\xA5", "\xCF\xA4"},  // U+03E5 ϥ / U+03E4 Ϥ
  {"\xCF\xA7", "\xCF\xA6"},  // U+03E7 ϧ / U+03E6 Ϧ
  {"\xCF\xA9", "\xCF\xA8"},  // U+03E9 ϩ / U+03E8 Ϩ
  {"\xCF\xAB", "\xCF\xAA"},  // U+03EB ϫ / U+03EA Ϫ
  {"\xCF\xAD", "\xCF\xAC"},  // U+03ED ϭ / U+03EC Ϭ
  {"\xCF\xAF", "\xCF\xAE"},  // U+03EF ϯ / U+03EE Ϯ
  {"\xCF\xB8", "\xCF\xB7"},  // U+03F8 ϸ / U+03F7 Ϸ
  {"\xCF\xBB", "\xCF\xBA"},  // U+03FB ϻ / U+03FA Ϻ
};
static_assert(sizeof(SpecialChars) / sizeof(SpecialChars[0]) == 202);

// Bytes of the sequence that lead starts; 0 for a continuation byte, 0xFE and 0xFF.
size_t SequenceLength(unsigned char lead)
{
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  if ((lead & 0xFC) == 0xF8) return 5;
  if ((lead & 0xFE) == 0xFC) return 6;
  return 0;
}

uint32_t CodePointOfComplete(const unsigned char* b, size_t len)
{
  switch (len) {
    case 1: return b[0];
    case 2: return (uint32_t(b[0]) - 0xC0) * 64 + (uint32_t(b[1]) - 0x80);
    case 3:
      if (b[0] == 0xED && (b[1] & 0xA0) == 0xA0)  // U+D800..U+DFFF: a UTF-16 surrogate
        return kNoCodePoint;
      return (uint32_t(b[0]) - 0xE0) * 4096 + (uint32_t(b[1]) - 0x80) * 64 + (uint32_t(b[2]) - 0x80);
    case 4:
      return (uint32_t(b[0]) - 0xF0) * 262144 + (uint32_t(b[1]) - 0x80) * 4096 + (uint32_t(b[2]) - 0x80) * 64 +
             (uint32_t(b[3]) - 0x80);
    default: return kNoCodePoint;
  }
}

std::string ConvertCase(const std::string& text, bool firstOnly, const std::map<std::string, std::string>& map,
                        int (*asciiConvert)(int))
{
  // at(0) throws std::out_of_range for an empty text with firstOnly, as checked access does.
  const size_t limit = firstOnly ? (text.at(0), size_t(1)) : text.size();
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  while (pos < limit) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const size_t len = SequenceLength(lead);
    if (lead < 0x80) {
      // The classic locale: only a..z / A..Z change, whatever the global locale is.
      result += static_cast<char>(asciiConvert(lead));
      ++pos;
    } else if (len >= 2) {
      const std::string key = text.substr(pos, len);  // as far as the text goes
      const auto found = map.find(key);
      result += found != map.end() ? found->second : key;
      pos += len;
    } else {
      result += text[pos];
      ++pos;
    }
  }
  return result;
}

int AsciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
}  // namespace

uint32_t GetUTF8CodePoint(const char* text, const char** next)
{
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  const size_t len = SequenceLength(b[0]);
  // A zero byte inside the sequence is the text's end: stop there rather than read past it.
  for (size_t i = 1; i < len; ++i) {
    if (b[i] == 0) {
      if (next != nullptr) *next = text + i;
      return kNoCodePoint;
    }
  }
  if (next != nullptr) *next = text + (len == 0 ? 0 : len);
  return CodePointOfComplete(b, len);
}

uint32_t GetUTF8CodePoint(const char* text, const char* end, const char** next)
{
  if (text >= end) {
    if (next != nullptr) *next = end;
    return kNoCodePoint;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  const size_t len = SequenceLength(b[0]);
  if (len > size_t(end - text)) {
    if (next != nullptr) *next = end;
    return kNoCodePoint;
  }
  if (next != nullptr) *next = text + len;
  return CodePointOfComplete(b, len);
}

std::string ToUppercase(const std::string& text, bool firstOnly)
{
  return ConvertCase(text, firstOnly, TSpecialChars::ToUpperMap(), AsciiUpper);
}

std::string ToLowercase(const std::string& text, bool firstOnly)
{
  return ConvertCase(text, firstOnly, TSpecialChars::ToLowerMap(), AsciiLower);
}
}  // namespace MyUtils
