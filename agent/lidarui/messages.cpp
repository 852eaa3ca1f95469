/*
 * Holds the operator messages of the lidar console in three languages and turns a message, a key
 * plus arguments, into display text. Each key in kMessageKeys is paired by position with one text
 * in each language list; buildTable turns these parallel lists into one map per language, and
 * Messages builds that map once and shares it. render picks the language, looks the key up with
 * English as the fallback, and fills the template's placeholders from the arguments, rendering
 * nested messages the same way. codeMsg and errMsg map a dimension error code and its text to a
 * key, and OperatorLog keeps a bounded, locked list of timestamped messages that it renders on
 * request.
 */
#include "agent/lidarui/messages.h"

#include <fmt/format.h>

#include "agent/dimension/errors.h"

namespace zenu::lidarui {

namespace {

using Texts = std::array<std::string_view, kMessageCount>;

}  // namespace

// Position is the link: entry i names text i in kThai, kEnglish and kChinese, so a new key needs a
// text at the same index in every list; a list with fewer initializers than kMessageCount still
// compiles, and its missing tail becomes empty string_views.
const std::array<std::string_view, kMessageCount> kMessageKeys = {
    "ready", "connecting", "auto_connecting", "connected", "connect_failed", "disconnected",
    "frame_set", "frame_whole", "ref_set", "ref_off", "table_checking", "table_ok", "table_fail",
    "table_error", "box_start", "box_pose_failed", "box_stored", "box_restarted", "box_failed",
    "box_bad_fit", "box_done", "box_scale_assumed", "cal_save_failed", "used_saved", "run_started",
    "measured", "measured_preset", "measure_failed", "measure_detail", "webhook_sent",
    "webhook_failed", "webhook_error", "webhook_off", "webhook_not_measured", "saved", "save_failed",
    "save_no_dir", "nothing_measured", "bad_frame", "frame_too_small", "incomplete",
    "box_size_range", "check_table", "no_saved", "saved_unusable", "err.no_camera",
    "err.camera_access_win", "err.camera_reinstall", "err.camera_access", "err.not_connected",
    "err.not_calibrated", "err.out_of_view", "err.no_object", "err.too_small", "err.no_top_surface",
    "err.unreadable_top", "err.not_stable", "err.busy", "err.suspended", "err.cal_clutter",
    "err.cal_beyond", "err.cal_noplane", "err.cal_tilt", "err.cal_glossy", "err.cal_moved",
    "err.cal_other", "err.other", "err.code",
};

namespace {

// Thai, in key order.
constexpr Texts kThai = {
    "พร้อมแล้ว — กด \"เชื่อมต่ออุปกรณ์\" เพื่อเริ่ม",
    "กำลังเชื่อมต่ออุปกรณ์…",
    "กำลังเชื่อมต่ออุปกรณ์อัตโนมัติ…",
    "เชื่อมต่อ %s แล้ว",
    "เชื่อมต่ออุปกรณ์ไม่ได้ — ถอดสาย USB แล้วเสียบใหม่",
    "ยกเลิกการเชื่อมต่อแล้ว",
    "ตั้งกรอบวัดแล้ว",
    "ล้างกรอบวัดแล้ว — วัดทั้งภาพ",
    "ตั้งพื้นผิวอ้างอิงแล้ว",
    "ปิดพื้นผิวอ้างอิงแล้ว",
    "กำลังตรวจโต๊ะ…",
    "โต๊ะใช้ได้: เอียง %.1f° ระยะ %.0f มม.",
    "ตรวจโต๊ะไม่ผ่าน: %s (เอียง %.1f°)",
    "ตรวจโต๊ะไม่ได้: %s",
    "กล่องอ้างอิง %s ท่าที่ %d…",
    "วัดท่าที่ %d ไม่ได้: %s",
    "บันทึกท่าที่ %d แล้ว",
    "ขนาดกล่องเปลี่ยน เริ่มใหม่: บันทึกท่าที่ %d แล้ว",
    "ปรับเทียบด้วยกล่องอ้างอิงไม่สำเร็จ: %s",
    "คำนวณไม่ได้: ตรวจขนาดที่กรอก และดูว่ากล่องวางราบบนโต๊ะ",
    "ปรับเทียบเสร็จ: ท่าที่ 1 วัดได้ %s ท่าที่ 2 วัดได้ %s",
    "ความสูงของสองท่าต่างกันไม่ถึง 3 ซม. จึงแก้เฉพาะค่าชดเชยความสูง (ถือว่าสเกลความสูงถูกต้องแล้ว) "
    "ถ้าใช้กล่องที่แต่ละด้านยาวต่างกันเกิน 3 ซม. จะแก้ค่าสำหรับกล่องสูงได้แม่นกว่า",
    "บันทึกไฟล์การปรับเทียบไม่ได้",
    "ใช้การปรับเทียบที่บันทึกไว้ (%s)",
    "กำลังวัด — แสดงขนาดทุก %d วินาที",
    "วัดได้ %.0f × %.0f × %.0f มม.",
    "วัดได้ %.0f × %.0f × %.0f มม. → พรีเซ็ต %s (%.0f × %.0f × %.0f มม.)",
    "วัดไม่ได้: %s",
    "%s",
    "ส่งเว็บฮุกของออเดอร์ %s แล้ว: HTTP %d",
    "เว็บฮุกของออเดอร์ %s ถูกปฏิเสธ: เซิร์ฟเวอร์ตอบ HTTP %d",
    "ส่งเว็บฮุกของออเดอร์ %s ไม่ได้: %s",
    "ปิดเว็บฮุกอยู่ จึงไม่ได้ส่ง (เปิดได้ที่หน้า Dimension)",
    "วัดไม่ได้ จึงไม่ส่งเว็บฮุก (เหมือนคำสั่งจากแอป)",
    "บันทึกแล้ว: %s",
    "บันทึกผลการวัดไม่ได้",
    "ยังไม่ได้ตั้งโฟลเดอร์บันทึก",
    "ยังไม่มีผลการวัด",
    "อ่านกรอบไม่ได้",
    "กรอบเล็กเกินไป — วาดให้ใหญ่ขึ้น",
    "ข้อมูลไม่ครบ",
    "กรอกขนาดกล่องเป็น มม. ด้านละ 50–2000",
    "ตรวจโต๊ะก่อน",
    "ไม่มีการปรับเทียบที่บันทึกไว้",
    "ใช้การปรับเทียบที่บันทึกไว้ไม่ได้ — ปรับเทียบใหม่",
    "ไม่พบอุปกรณ์ — ตรวจสาย USB แล้วกด \"เชื่อมต่ออุปกรณ์\" อีกครั้ง",
    "Windows ไม่อนุญาตให้โปรแกรมใช้กล้อง: ไปที่ การตั้งค่า > ความเป็นส่วนตัวและความปลอดภัย > กล้อง "
    "เปิด \"อนุญาตให้แอปเดสก์ท็อปเข้าถึงกล้องของคุณ\" แล้วกด \"เชื่อมต่ออุปกรณ์\" อีกครั้ง",
    "ZenuLidar เปิดกล้องไม่ได้ — ติดตั้ง ZenuPrint ใหม่จากไฟล์ดิสก์อิมเมจ แล้วกด \"เชื่อมต่ออุปกรณ์\" อีกครั้ง",
    "macOS ไม่อนุญาตให้ ZenuLidar ใช้กล้อง: ไปที่ การตั้งค่าระบบ > ความเป็นส่วนตัวและความปลอดภัย > กล้อง "
    "อนุญาต ZenuPrint แล้วกด \"เชื่อมต่ออุปกรณ์\" อีกครั้ง",
    "ยังไม่ได้เชื่อมต่ออุปกรณ์ — กด \"เชื่อมต่ออุปกรณ์\"",
    "ยังไม่ได้ปรับเทียบ — ตรวจโต๊ะก่อน",
    "กล่องล้นออกนอกกรอบ — เลื่อนไปไว้ตรงกลาง",
    "ไม่พบกล่องบนโต๊ะ",
    "กล่องเล็กเกินกว่าจะวัดได้",
    "หาด้านบนของกล่องไม่พบ",
    "กล้องอ่านด้านบนของกล่องไม่ได้ (ผิวมันวาวหรือสว่างมากเมื่ออยู่ใกล้กล้อง หรือมืดมาก) — "
    "ลองใช้กล่องผิวด้าน หรือพลิกให้ด้านที่เตี้ยกว่าขึ้นบน",
    "กล่องกำลังขยับ — จับให้นิ่งแล้วลองใหม่",
    "กำลังวัดอยู่ — รอสักครู่",
    "ถูกปิดใช้งาน",
    "มีของอยู่บนโต๊ะ — เอาออกให้หมดแล้วลองใหม่",
    "พื้นผิวเรียบที่พบไม่ใช่โต๊ะ — เก็บโต๊ะให้โล่ง หรือหันอุปกรณ์ให้เห็นเฉพาะโต๊ะ",
    "ไม่พบพื้นโต๊ะเรียบในภาพ — หันอุปกรณ์ไปที่โต๊ะว่าง",
    "อุปกรณ์เอียงเกิน 15° — ปรับให้หันตรงลงด้านล่างมากขึ้น",
    "พื้นผิวสะท้อนเหมือนกระจก — ปิดด้วยของผิวด้าน (กระดาษ กระดาษลัง) แล้วลองใหม่",
    "กรอบวัดเปลี่ยนระหว่างตรวจ — ตรวจโต๊ะใหม่",
    "ตรวจโต๊ะไม่ผ่าน — ลองใหม่",
    "เกิดข้อผิดพลาด — ลองใหม่",
    "ข้อผิดพลาด (%s)",
};

// English, in key order.
constexpr Texts kEnglish = {
    "Ready — press Connect Device to start",
    "Connecting the device…",
    "Connecting the device automatically…",
    "%s connected",
    "Could not connect the device — unplug the USB cable and plug it back in",
    "Disconnected",
    "Measuring frame set",
    "Measuring frame cleared — the whole picture is measured",
    "Reference surface set",
    "Reference surface off",
    "Checking the table…",
    "Table OK: tilt %.1f°, distance %.0f mm",
    "Table check failed: %s (tilt %.1f°)",
    "Could not check the table: %s",
    "Reference box %s, pose %d…",
    "Pose %d not measured: %s",
    "Pose %d stored",
    "Box size changed, starting over: pose %d stored",
    "Reference box calibration failed: %s",
    "Could not compute: check the size entered and that the box lies flat on the table",
    "Calibration done: pose 1 reads %s, pose 2 reads %s",
    "The two poses differ by less than 3 cm in height, so only the height offset was corrected "
    "(the height scale is taken as right); a box whose sides differ by more than 3 cm corrects tall "
    "boxes better",
    "Could not save the calibration file",
    "Using the saved calibration (%s)",
    "Measuring — size shown every %d s",
    "Measured %.0f × %.0f × %.0f mm",
    "Measured %.0f × %.0f × %.0f mm → preset %s (%.0f × %.0f × %.0f mm)",
    "Not measured: %s",
    "%s",
    "Webhook for order %s sent: HTTP %d",
    "Webhook for order %s refused: the server answered HTTP %d",
    "Webhook for order %s not sent: %s",
    "The webhook is off, so nothing was sent (set it on the Dimension page)",
    "Not measured, so no webhook (as for an app's command)",
    "Saved: %s",
    "Could not save the measurement",
    "No save folder is set",
    "Nothing measured yet",
    "The frame could not be read",
    "The frame is too small — draw a larger one",
    "The request is incomplete",
    "Enter the box size in mm, 50–2000 per side",
    "Check the table first",
    "No saved calibration",
    "The saved calibration cannot be used — calibrate again",
    "Device not found — check the USB cable and press Connect Device again",
    "Windows doesn't let programs use the camera: in Settings > Privacy & security > Camera, turn on "
    "\"Let desktop apps access your camera\", then press Connect Device again",
    "ZenuLidar could not open the camera — install ZenuPrint again from its disk image, then press "
    "Connect Device again",
    "macOS doesn't let ZenuLidar use the camera: in System Settings > Privacy & Security > Camera, "
    "allow ZenuPrint, then press Connect Device again",
    "Device not connected — press Connect Device",
    "Not calibrated — check the table first",
    "The box runs off the frame — move it to the middle",
    "No box on the table",
    "The box is too small to measure",
    "Could not find the top of the box",
    "The camera can't read the top of the box (glossy or very bright close to the camera, or very "
    "dark) — try a matte box, or turn a lower side up",
    "The box is moving — hold it still and try again",
    "Busy measuring — wait a moment",
    "Disabled",
    "Something is on the table — remove everything and try again",
    "The flat surface found is not the table — clear the table, or aim the device at the table only",
    "No flat table in view — point the device at the empty table",
    "The device is tilted more than 15° — aim it more straight down",
    "The surface reflects like a mirror — cover it with something matte (paper, cardboard) and try again",
    "The measuring frame changed while checking — check the table again",
    "The table check failed — try again",
    "Something went wrong — try again",
    "Error (%s)",
};

// Traditional Chinese, in key order.
constexpr Texts kChinese = {
    "就緒 — 按「連接裝置」開始",
    "正在連接裝置…",
    "正在自動連接裝置…",
    "%s 已連接",
    "無法連接裝置 — 請拔下 USB 線後再插回",
    "已中斷連線",
    "已設定量測範圍",
    "已清除量測範圍 — 量測整個畫面",
    "已設定參考平面",
    "已關閉參考平面",
    "正在檢查桌面…",
    "桌面正常：傾斜 %.1f°，距離 %.0f mm",
    "桌面檢查未通過：%s（傾斜 %.1f°）",
    "無法檢查桌面：%s",
    "參考箱 %s，姿勢 %d…",
    "姿勢 %d 未能量測：%s",
    "已儲存姿勢 %d",
    "箱子尺寸已變更，重新開始：已儲存姿勢 %d",
    "參考箱校正失敗：%s",
    "無法計算：請檢查輸入的尺寸，並確認箱子平放在桌面上",
    "校正完成：姿勢 1 量得 %s，姿勢 2 量得 %s",
    "兩個姿勢的高度相差不到 3 cm，因此只校正了高度偏移（高度比例視為正確）；"
    "各邊長相差超過 3 cm 的箱子，能把較高的箱子校正得更準",
    "無法儲存校正檔",
    "使用已儲存的校正（%s）",
    "量測中 — 每 %d 秒顯示一次尺寸",
    "量得 %.0f × %.0f × %.0f mm",
    "量得 %.0f × %.0f × %.0f mm → 預設尺寸 %s（%.0f × %.0f × %.0f mm）",
    "未能量測：%s",
    "%s",
    "訂單 %s 的 Webhook 已送出：HTTP %d",
    "訂單 %s 的 Webhook 被拒絕：伺服器回應 HTTP %d",
    "訂單 %s 的 Webhook 未送出：%s",
    "Webhook 已關閉，因此未送出任何資料（請在 Dimension 頁面開啟）",
    "未能量測，因此不送出 Webhook（與 App 指令相同）",
    "已儲存：%s",
    "無法儲存量測結果",
    "尚未設定儲存資料夾",
    "尚未量測任何物品",
    "無法讀取量測範圍",
    "範圍太小 — 請畫大一點",
    "資料不完整",
    "請以 mm 輸入箱子尺寸，每邊 50–2000",
    "請先檢查桌面",
    "沒有已儲存的校正",
    "已儲存的校正無法使用 — 請重新校正",
    "找不到裝置 — 請檢查 USB 線，然後再按一次「連接裝置」",
    "Windows 不允許程式使用相機：請在 設定 > 隱私權與安全性 > 相機 中開啟"
    "「允許桌面應用程式存取您的相機」，然後再按一次「連接裝置」",
    "ZenuLidar 無法開啟相機 — 請從磁碟映像檔重新安裝 ZenuPrint，然後再按一次「連接裝置」",
    "macOS 不允許 ZenuLidar 使用相機：請在 系統設定 > 隱私權與安全性 > 相機 中允許 ZenuPrint，"
    "然後再按一次「連接裝置」",
    "裝置未連接 — 請按「連接裝置」",
    "尚未校正 — 請先檢查桌面",
    "箱子超出範圍 — 請移到中間",
    "桌面上沒有箱子",
    "箱子太小，無法量測",
    "找不到箱子的頂面",
    "相機無法讀取箱子頂面（表面光亮或離相機很近時過亮，或顏色很深）— 請改用霧面箱子，或把較矮的一面朝上",
    "箱子在移動 — 請保持不動後再試一次",
    "量測中 — 請稍候",
    "已停用",
    "桌面上有物品 — 請全部移開後再試一次",
    "找到的平面不是桌面 — 請清空桌面，或讓裝置只對準桌面",
    "畫面中找不到平坦的桌面 — 請將裝置對準空桌面",
    "裝置傾斜超過 15° — 請更垂直地向下對準",
    "表面像鏡子一樣反光 — 請用霧面物品（紙、紙板）蓋住後再試一次",
    "檢查期間量測範圍已變更 — 請重新檢查桌面",
    "桌面檢查未通過 — 請再試一次",
    "發生錯誤 — 請再試一次",
    "錯誤（%s）",
};

MessageTable buildTable() {
  // The lists are paired with kLanguages by index, so their order has to be the order of the
  // language codes in kLanguages.
  const std::array<const Texts*, kLanguages.size()> lists = {&kThai, &kEnglish, &kChinese};
  MessageTable table;
  for (size_t l = 0; l < kLanguages.size(); ++l) {
    auto& texts = table[std::string(kLanguages[l])];
    // emplace never overwrites, so if a key appeared twice in kMessageKeys only its first text
    // would be kept.
    for (size_t i = 0; i < kMessageCount; ++i) texts.emplace(kMessageKeys[i], (*lists[l])[i]);
  }
  return table;
}

// Names an argument kind inside the mismatch and EXTRA markers that formatTemplate writes; the
// fallback after the switch covers a value outside the four enumerators.
std::string_view kindName(Arg::Kind k) {
  switch (k) {
    case Arg::Kind::Text: return "text";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Number: return "number";
    case Arg::Kind::Msg: return "msg";
  }
  return "?";
}

// An argument as it appears inside a marker.
std::string argValue(const Arg& a, std::string_view lang, const MessageTable& table) {
  // A Msg argument is rendered recursively with the same language and table, so its own arguments
  // are filled in too; a Number uses fmt's shortest form, so 1.5 becomes "1.5" here, unlike the
  // fixed decimals of %.0f and %.1f.
  switch (a.kind()) {
    case Arg::Kind::Text: return a.text();
    case Arg::Kind::Int: return fmt::format("{}", a.integer());
    case Arg::Kind::Number: return fmt::format("{}", a.number());
    case Arg::Kind::Msg: return render(a.message(), lang, table);
  }
  return {};
}

}  // namespace

// The nested message sits behind a shared_ptr to const, so copies of an Arg share one message that
// nobody can change; OperatorLog::lines relies on this to render after releasing its lock.
Arg::Arg(msg m) : kind_(Kind::Msg), msg_(std::make_shared<const msg>(std::move(m))) {}

const MessageTable& Messages() {
  // A function-local static is initialized once, thread-safely under the language rules, and every
  // later call returns the same table.
  static const MessageTable table = buildTable();
  return table;
}

// Returns the element of kLanguages rather than the argument, so the view stays valid after the
// caller's string is gone; an empty or unknown code falls back to "th".
std::string_view PickLanguage(std::string_view lang) {
  for (auto l : kLanguages)
    if (l == lang) return l;
  return "th";
}

// Copies the template byte by byte, which keeps UTF-8 text intact because no byte of a multi-byte
// sequence equals '%'. Placeholders take arguments left to right: "Pose %d stored" with Int 2
// gives "Pose 2 stored", with Text "x" gives "Pose %!d(text=x) stored", and with no arguments
// "Pose %!d(MISSING) stored".
std::string formatTemplate(std::string_view tmpl, const std::vector<Arg>& args, std::string_view lang,
                           const MessageTable& table) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    std::string_view rest = tmpl.substr(i + 1);
    std::string_view verb;
    // Only these five forms count; "%x", "%.2f" or a '%' at the very end keep the percent sign,
    // the characters after it are copied as plain text, and no argument is consumed.
    for (std::string_view v : {"%", "s", "d", ".0f", ".1f"}) {
      if (rest.starts_with(v)) {
        verb = v;
        break;
      }
    }
    if (verb.empty()) {
      // Not a placeholder of ours: the percent sign stays as it is.
      out += '%';
      continue;
    }
    // Moves i onto the last character of the verb; the loop's ++i then continues after it, so
    // "%.1f" advances four positions in all.
    i += verb.size();
    if (verb == "%") {
      out += '%';
      continue;
    }
    // The last character is 's', 'd' or 'f', because "%%" was handled above and both float forms
    // end in 'f'.
    const char letter = verb.back();
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", letter);
      continue;
    }
    const Arg& a = args[next++];
    // No conversion between kinds: 's' takes Text or Msg, 'd' only Int, 'f' only Number, so Int 3
    // under %.0f writes "%!f(int=3)" and still uses up that argument.
    const bool fits = (letter == 's' && (a.kind() == Arg::Kind::Text || a.kind() == Arg::Kind::Msg)) ||
                      (letter == 'd' && a.kind() == Arg::Kind::Int) ||
                      (letter == 'f' && a.kind() == Arg::Kind::Number);
    if (!fits) {
      out += fmt::format("%!{}({}={})", letter, kindName(a.kind()), argValue(a, lang, table));
      continue;
    }
    switch (letter) {
      case 's': out += argValue(a, lang, table); break;
      case 'd': out += fmt::format("{}", a.integer()); break;
      default:
        // Fixed decimals: 150.2 prints as "150" under %.0f and as "150.2" under %.1f.
        out += verb == ".0f" ? fmt::format("{:.0f}", a.number()) : fmt::format("{:.1f}", a.number());
        break;
    }
  }
  // Arguments the template never used are appended after the text, e.g. a second Int 3 adds
  // "%!(EXTRA int=3)".
  for (; next < args.size(); ++next)
    out += fmt::format("%!(EXTRA {}={})", kindName(args[next].kind()), argValue(args[next], lang, table));
  return out;
}

std::string render(const msg& m, std::string_view lang, const MessageTable& table) {
  // Chosen once, so nested messages render in the picked language even when the caller passed an
  // unknown code.
  const std::string_view language = PickLanguage(lang);
  std::string_view tmpl;
  bool found = false;
  // Tries the picked language first and English second; a key absent from both leaves tmpl empty.
  for (std::string_view l : {language, std::string_view("en")}) {
    auto texts = table.find(l);
    if (texts == table.end()) continue;
    auto t = texts->second.find(m.key);
    if (t == texts->second.end()) continue;
    tmpl = t->second;
    found = true;
    break;
  }
  // A missing key renders as an empty string. Without arguments the template is returned as
  // written, so "%%" stays doubled and a placeholder such as "%d" shows literally.
  if (!found || m.args.empty()) return std::string(tmpl);
  return formatTemplate(tmpl, m.args, language, table);
}

// Uses the process-wide table from Messages.
std::string msg::render(std::string_view lang) const { return lidarui::render(*this, lang, Messages()); }

msg codeMsg(std::string_view code, std::string_view text) {
  namespace c = dimension::code;
  // Each of these codes becomes "err." followed by the code itself, so each needs a matching entry
  // in kMessageKeys or render yields an empty string.
  for (std::string_view own : {c::Busy, c::Suspended, c::TooSmall, c::NoCamera, c::NoObject, c::NotStable,
                               c::OutOfView, c::NotConnected, c::NoTopSurface, c::NotCalibrated,
                               c::UnreadableTop}) {
    if (code == own) return msg{"err." + std::string(code), {}};
  }
  // An empty code and an internal error share the generic "try again" text.
  if (code.empty() || code == c::Internal) return msg{"err.other", {}};
  if (code == c::Calibration) {
    // Pieces of the table-calibration refusals and of the frame check, in order of precedence.
    static constexpr std::pair<std::string_view, std::string_view> kCalibration[] = {
        {"like a mirror", "err.cal_glossy"},       {"Remove everything", "err.cal_clutter"},
        {"not the table", "err.cal_beyond"},       {"dominant flat surface", "err.cal_noplane"},
        {"too tilted", "err.cal_tilt"},            {"frame changed", "err.cal_moved"},
    };
    for (const auto& [piece, key] : kCalibration)
      if (text.find(piece) != std::string_view::npos) return msg{std::string(key), {}};
    // A calibration refusal none of the pieces matches still gets a calibration-specific text.
    return msg{"err.cal_other", {}};
  }
  // Only a text containing "install it again" selects the reinstall key; every other CameraAccess
  // text gets the Windows permission key.
  if (code == c::CameraAccess) {
    if (text.find("install it again") != std::string_view::npos) return msg{"err.camera_reinstall", {}};
    return msg{"err.camera_access_win", {}};
  }
  // An unrecognised code is kept as a Text argument, so "xyz" renders through "Error (%s)" as
  // "Error (xyz)".
  return msg{"err.code", {std::string(code)}};
}

// Splits the error into its dimension code and its message text and hands both to codeMsg.
msg errMsg(const zenu::Error& err) { return codeMsg(dimension::ErrorCode(err), err.Message()); }

void OperatorLog::append(msg m) {
  // The clock is read before the lock is taken, which keeps the lock short; with concurrent
  // callers the list order is the order in which they take the lock, which need not match the
  // order of their timestamps.
  const SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // Once the deque holds more than kKeep entries, the oldest are dropped from the front, so the
  // log keeps only the newest kKeep messages.
  entries_.push_back(logLine{now, std::move(m)});
  while (entries_.size() > kKeep) entries_.pop_front();
}

std::vector<logLine> OperatorLog::entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers can iterate it while other threads keep
  // appending.
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> OperatorLog::lines(std::string_view lang) const {
  // Render outside the lock: the entries are copied, and their arguments are immutable.
  const std::vector<logLine> copy = entries();
  std::vector<std::string> out;
  out.reserve(copy.size());
  for (const auto& e : copy) {
    // The timestamp is shown in local time as zero-padded hours, minutes and seconds followed by
    // two spaces, e.g. "09:05:03  Disconnected".
    const CivilTime t = ToLocal(e.at);
    out.push_back(fmt::format("{:02}:{:02}:{:02}  {}", t.hour, t.minute, t.second, e.m.render(lang)));
  }
  return out;
}

}  // namespace zenu::lidarui
