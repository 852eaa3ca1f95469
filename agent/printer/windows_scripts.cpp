// The PowerShell texts and the C# helper of the Windows backend, and the
// parsers of the listings. Fixed texts: values come from the environment.
#include <string>

#include "agent/printer/windows_backend.h"
#include "base/format.h"

namespace zenu::printer {
namespace {

// Sends bytes to a printer through the spooler unchanged (data type RAW).
constexpr std::string_view kRawPrinterHelperSource = R"cs(using System;
using System.Runtime.InteropServices;

public class RawPrinterHelper
{
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public class DOCINFOA
    {
        [MarshalAs(UnmanagedType.LPStr)] public string pDocName;
        [MarshalAs(UnmanagedType.LPStr)] public string pOutputFile;
        [MarshalAs(UnmanagedType.LPStr)] public string pDataType;
    }

    [DllImport("winspool.Drv", EntryPoint = "OpenPrinterA", SetLastError = true, CharSet = CharSet.Ansi, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool OpenPrinter([MarshalAs(UnmanagedType.LPStr)] string szPrinter, out IntPtr hPrinter, IntPtr pd);

    [DllImport("winspool.Drv", EntryPoint = "ClosePrinter", SetLastError = true, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool ClosePrinter(IntPtr hPrinter);

    [DllImport("winspool.Drv", EntryPoint = "StartDocPrinterA", SetLastError = true, CharSet = CharSet.Ansi, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern int StartDocPrinter(IntPtr hPrinter, int level, [In, MarshalAs(UnmanagedType.LPStruct)] DOCINFOA di);

    [DllImport("winspool.Drv", EntryPoint = "EndDocPrinter", SetLastError = true, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool EndDocPrinter(IntPtr hPrinter);

    [DllImport("winspool.Drv", EntryPoint = "StartPagePrinter", SetLastError = true, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool StartPagePrinter(IntPtr hPrinter);

    [DllImport("winspool.Drv", EntryPoint = "EndPagePrinter", SetLastError = true, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool EndPagePrinter(IntPtr hPrinter);

    [DllImport("winspool.Drv", EntryPoint = "WritePrinter", SetLastError = true, ExactSpelling = true, CallingConvention = CallingConvention.StdCall)]
    public static extern bool WritePrinter(IntPtr hPrinter, IntPtr pBytes, int dwCount, out int dwWritten);

    public static bool SendBytesToPrinter(string printerName, byte[] bytes, string docName)
    {
        IntPtr hPrinter;
        if (!OpenPrinter(printerName, out hPrinter, IntPtr.Zero))
        {
            return false;
        }
        DOCINFOA di = new DOCINFOA();
        di.pDocName = docName;
        di.pOutputFile = null;
        di.pDataType = "RAW";
        if (StartDocPrinter(hPrinter, 1, di) == 0)
        {
            ClosePrinter(hPrinter);
            return false;
        }
        bool written = false;
        IntPtr pBytes = IntPtr.Zero;
        StartPagePrinter(hPrinter);
        try
        {
            pBytes = Marshal.AllocCoTaskMem(bytes.Length);
            Marshal.Copy(bytes, 0, pBytes, bytes.Length);
            int dwWritten;
            written = WritePrinter(hPrinter, pBytes, bytes.Length, out dwWritten);
        }
        finally
        {
            if (pBytes != IntPtr.Zero)
            {
                Marshal.FreeCoTaskMem(pBytes);
            }
            EndPagePrinter(hPrinter);
            EndDocPrinter(hPrinter);
            ClosePrinter(hPrinter);
        }
        return written;
    }
}
)cs";

// Opening of each job script: Stop turns errors into terminating ones, and the file and printer
// are copied from the environment into $file and $printer, which every later part reads.
constexpr std::string_view kPrelude = R"ps($ErrorActionPreference = 'Stop'
$file = $env:ZP_FILE
$printer = $env:ZP_PRINTER
)ps";

// Shared tail of both raw scripts; it needs $file and $printer from kPrelude and the
// RawPrinterHelper type already loaded. The whole file is read into memory and sent in one
// WritePrinter call. SendBytesToPrinter returns false when the printer will not open, the RAW
// document will not start, or the write fails, closing the printer handle in each case; false
// gives exit 1 with an error.
constexpr std::string_view kRawSend = R"ps($bytes = [System.IO.File]::ReadAllBytes($file)
$result = [RawPrinterHelper]::SendBytesToPrinter($printer, $bytes, 'ZenuPrint Raw Job')
if (-not $result) { Write-Error 'WritePrinter failed'; exit 1 }
exit 0
)ps";

// The three PDF methods. Quote-Arg puts a value in double quotes for a
// program's command line; the value holds no quote (printer names with one
// are refused) and a trailing backslash is doubled so it cannot escape the
// closing quote.
constexpr std::string_view kPdfBody = R"ps(function Quote-Arg([string]$s) { '"' + ($s -replace '(\\+)$', '$1$1') + '"' }

function Await-Operation($operation, [Type]$resultType) {
    $asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {
        $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and
        $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1'
    } | Select-Object -First 1
    $task = $asTask.MakeGenericMethod($resultType).Invoke($null, @($operation))
    $null = $task.Wait(-1)
    $task.Result
}

function Await-Action($action) {
    $asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {
        $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and -not $_.IsGenericMethod -and
        $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncAction'
    } | Select-Object -First 1
    $task = $asTask.Invoke($null, @($action))
    $null = $task.Wait(-1)
}

function Open-Pdf([string]$path) {
    Add-Type -AssemblyName System.Runtime.WindowsRuntime
    $null = [Windows.Storage.StorageFile, Windows.Storage, ContentType = WindowsRuntime]
    $null = [Windows.Data.Pdf.PdfDocument, Windows.Data.Pdf, ContentType = WindowsRuntime]
    $storageFile = Await-Operation ([Windows.Storage.StorageFile]::GetFileFromPathAsync($path)) ([Windows.Storage.StorageFile])
    Await-Operation ([Windows.Data.Pdf.PdfDocument]::LoadFromFileAsync($storageFile)) ([Windows.Data.Pdf.PdfDocument])
}

# Label and receipt drivers often default to portrait even on landscape
# stock; an explicit orientation keeps landscape pages from printing rotated
# and shrunk. "fit" scales the page to the paper.
$settings = 'fit'
try {
    $doc = Open-Pdf $file
    if ($doc.PageCount -ge 1) {
        $page = $doc.GetPage(0)
        if ($page.Size.Width -ge $page.Size.Height) { $settings = 'fit,landscape' } else { $settings = 'fit,portrait' }
        $page.Dispose()
    }
} catch {
    $settings = 'fit'
}

# Method 1: SumatraPDF. One argument string: a list of separate arguments is
# not reliably quoted and a cut printer name prints nothing yet exits 0. Wait
# for the program alone, not its process tree: the spooler's driver host it
# starts idles for two minutes before it exits.
$sumatra = @()
if ($env:ZP_SUMATRA) { $sumatra += $env:ZP_SUMATRA }
$sumatra += "$env:ProgramFiles\SumatraPDF\SumatraPDF.exe"
$sumatra += "${env:ProgramFiles(x86)}\SumatraPDF\SumatraPDF.exe"
$sumatra += "$env:LOCALAPPDATA\SumatraPDF\SumatraPDF.exe"
$exe = $sumatra | Where-Object { $_ -and (Test-Path -LiteralPath $_ -PathType Leaf) } | Select-Object -First 1
if ($exe) {
    $argLine = '-print-to ' + (Quote-Arg $printer) + ' -print-settings ' + (Quote-Arg $settings) + ' -silent ' + (Quote-Arg $file)
    $proc = Start-Process -FilePath $exe -ArgumentList $argLine -WindowStyle Hidden -PassThru
    $null = $proc.Handle
    $proc.WaitForExit()
    if ($proc.ExitCode -eq 0) { exit 0 }
    Write-Output ('SumatraPDF exited ' + $proc.ExitCode + ' - falling back')
}

# Method 2: Adobe Acrobat or Reader; its outcome cannot be verified.
$adobe = @(
    "$env:ProgramFiles\Adobe\Acrobat DC\Acrobat\Acrobat.exe",
    "${env:ProgramFiles(x86)}\Adobe\Acrobat DC\Acrobat\Acrobat.exe",
    "${env:ProgramFiles(x86)}\Adobe\Acrobat Reader DC\Reader\AcroRd32.exe",
    "$env:ProgramFiles\Adobe\Acrobat Reader DC\Reader\AcroRd32.exe"
) | Where-Object { Test-Path -LiteralPath $_ -PathType Leaf } | Select-Object -First 1
if ($adobe) {
    Start-Process -FilePath $adobe -ArgumentList ('/t ' + (Quote-Arg $file) + ' ' + (Quote-Arg $printer)) -WindowStyle Hidden
    Start-Sleep -Seconds 5
    exit 0
}

# Method 3: Windows' own PDF rendering at 300 dpi, printed with GDI. The page
# images go in the finally block: a render or print that fails leaves none behind.
$script:pngs = New-Object System.Collections.Generic.List[string]
$code = 0
try {
    Add-Type -AssemblyName System.Drawing
    $null = [Windows.Storage.Streams.InMemoryRandomAccessStream, Windows.Storage.Streams, ContentType = WindowsRuntime]
    $null = [Windows.Storage.Streams.DataReader, Windows.Storage.Streams, ContentType = WindowsRuntime]
    $doc = Open-Pdf $file
    if ($doc.PageCount -lt 1) {
        [Console]::Error.WriteLine('PDF has no pages')
        $code = 1
    } else {
        for ($i = 0; $i -lt $doc.PageCount; $i++) {
            $page = $doc.GetPage($i)
            $options = New-Object Windows.Data.Pdf.PdfPageRenderOptions
            $options.DestinationWidth = [uint32][math]::Round($page.Size.Width * 300 / 72)
            $options.DestinationHeight = [uint32][math]::Round($page.Size.Height * 300 / 72)
            $stream = New-Object Windows.Storage.Streams.InMemoryRandomAccessStream
            Await-Action ($page.RenderToStreamAsync($stream, $options))
            $reader = New-Object Windows.Storage.Streams.DataReader($stream.GetInputStreamAt(0))
            $size = [uint32]$stream.Size
            $null = Await-Operation ($reader.LoadAsync($size)) ([uint32])
            $bytes = New-Object byte[] $size
            $reader.ReadBytes($bytes)
            $png = Join-Path $env:TEMP ('zenuprint_' + [guid]::NewGuid().ToString('N').Substring(0, 8) + '.png')
            $script:pngs.Add($png)
            [System.IO.File]::WriteAllBytes($png, $bytes)
            $reader.Dispose()
            $stream.Dispose()
            $page.Dispose()
        }
        $script:next = 0
        $document = New-Object System.Drawing.Printing.PrintDocument
        $document.PrinterSettings.PrinterName = $printer
        $document.DefaultPageSettings.Margins = New-Object System.Drawing.Printing.Margins(0, 0, 0, 0)
        $document.add_PrintPage({
            param($sender, $e)
            $image = [System.Drawing.Image]::FromFile($script:pngs[$script:next])
            try {
                $bounds = $e.PageBounds
                $scale = [math]::Min($bounds.Width / $image.Width, $bounds.Height / $image.Height)
                $w = $image.Width * $scale
                $h = $image.Height * $scale
                $x = $bounds.X + ($bounds.Width - $w) / 2
                $y = $bounds.Y + ($bounds.Height - $h) / 2
                $e.Graphics.DrawImage($image, [single]$x, [single]$y, [single]$w, [single]$h)
            } finally {
                # An open image holds its file: release it so that it can be deleted.
                $image.Dispose()
            }
            $script:next++
            $e.HasMorePages = $script:next -lt $script:pngs.Count
        })
        $document.Print()
        Start-Sleep -Seconds 2
    }
} catch {
    [Console]::Error.WriteLine('PDF printing failed: ' + $_.Exception.Message)
    $code = 1
} finally {
    foreach ($png in $script:pngs) { Remove-Item -LiteralPath $png -ErrorAction SilentlyContinue }
}
exit $code
)ps";

// Wraps body in a single-quoted here-string, inside which PowerShell expands nothing. The body
// must end with a newline, since the closing '@ has to start its own line, and must hold no line
// starting with '@. For var "cs" the result starts with "$cs = @'" and a newline.
std::string hereString(std::string_view var, std::string_view body) {
  return fmt::format("${} = @'\n{}'@\n", var, body);
}

// The two variables kPrelude reads; the path is converted with utf8, as is every path put in an
// env map here.
std::map<std::string, std::string> jobEnv(const std::filesystem::path& file, const std::string& printer) {
  return {{"ZP_FILE", utf8(file)}, {"ZP_PRINTER", printer}};
}

}  // namespace

// Prints one line per printer as name|default, with default rendered as True or False, the form
// parsePowerShellPrinters reads.
const std::string_view kListPrintersScript =
    "Get-Printer | Select-Object Name, Default | ForEach-Object { $_.Name + '|' + $_.Default }";

// argv[0] is the program and the args follow in order; every command built here is hidden. args is
// taken by value, so its strings are moved into argv.
Cmd hiddenCmd(std::string program, std::vector<std::string> args) {
  Cmd c;
  c.argv.reserve(args.size() + 1);
  c.argv.push_back(std::move(program));
  for (auto& a : args) c.argv.push_back(std::move(a));
  c.opts.hidden = true;
  return c;
}

// The whole script is a single -Command argument; -NoProfile runs no user profile before it and
// -NonInteractive keeps it from waiting on a prompt. The script's env map goes into opts.env, the
// only way printer names and paths reach it.
Cmd powershellCmd(const Script& script) {
  Cmd c = hiddenCmd("powershell", {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script.text});
  c.opts.env = script.env;
  return c;
}

// Raw print with the precompiled helper library. A load failure is caught and exits
// kHelperLoadFailed, which differs from the exit 1 of a failed write, so the caller can tell a bad
// library from a failed print.
Script buildRawPrintScript(const std::filesystem::path& file, const std::string& printer,
                           const std::filesystem::path& helperDll) {
  Script s{std::string(kPrelude), jobEnv(file, printer)};
  s.env["ZP_HELPER"] = utf8(helperDll);
  // Doubled braces are fmt's escape for literal braces, so the line reads try { ... } catch { exit
  // N }.
  s.text += fmt::format("try {{ Add-Type -Path $env:ZP_HELPER }} catch {{ exit {} }}\n", kHelperLoadFailed);
  s.text += kRawSend;
  return s;
}

// Compiles the helper in memory on each run instead of loading a file, so it works when no library
// could be built or loaded.
Script buildRawPrintScriptInline(const std::filesystem::path& file, const std::string& printer) {
  Script s{std::string(kPrelude), jobEnv(file, printer)};
  s.text += hereString("RawPrinterHelper", kRawPrinterHelperSource);
  s.text += "Add-Type -TypeDefinition $RawPrinterHelper -Language CSharp\n";
  s.text += kRawSend;
  return s;
}

// Builds the helper into a library at ZP_OUTPUT; a compile error stops the script through Stop and
// gives a non-zero exit, which the backend logs with the output.
Script buildCompileScript(const std::filesystem::path& output) {
  Script s{"$ErrorActionPreference = 'Stop'\n", {{"ZP_OUTPUT", utf8(output)}}};
  s.text += hereString("cs", kRawPrinterHelperSource);
  s.text += "Add-Type -TypeDefinition $cs -Language CSharp -OutputAssembly $env:ZP_OUTPUT\nexit 0\n";
  return s;
}

// Orientation comes from page 1: width at least height gives fit,landscape, otherwise
// fit,portrait, and plain fit if the PDF cannot be opened. Methods then run in order, each exiting
// on success: the PDF program, checked by exit code; a second viewer whose result cannot be
// checked, so the script exits 0 after 5 seconds; and Windows rendering printed through
// System.Drawing. At 300 dpi a 612 by 792 point page renders at 612 × 300 / 72 = 2550 by 3300
// pixels.
Script buildPdfPrintScript(const std::filesystem::path& file, const std::string& printer,
                           const std::filesystem::path& pdfProgram) {
  Script s{std::string(kPrelude), jobEnv(file, printer)};
  // An empty path leaves ZP_SUMATRA empty; the script then skips it and checks only the install
  // folders.
  s.env["ZP_SUMATRA"] = utf8(pdfProgram);
  s.text += kPdfBody;
  return s;
}

namespace {

// Lines of out, trimmed, empty ones skipped.
template <class F>
void forEachLine(std::string_view out, F&& fn) {
  // Each pass takes the text up to the next newline, trims it, which also drops the \r of CRLF
  // output, and moves past the newline; a last line needs no trailing newline, and lines that trim
  // to nothing are skipped.
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty()) fn(line);
  }
}

// Returns at least one part: "a" gives ["a"], "a|" gives ["a", ""], "Odd|Name|True" gives three.
// The parts are views into s, so its buffer must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// A line needs at least name|default; extra fields are ignored, so a name holding '|' is cut
// there. Default is true only for "true" in any case after trimming, and lines with an empty name
// are dropped.
std::vector<Printer> parsePowerShellPrinters(std::string_view out) {
  std::vector<Printer> printers;
  forEachLine(out, [&](std::string_view line) {
    auto parts = split(line, '|');
    if (parts.size() < 2) return;
    Printer p;
    p.Name = TrimSpace(parts[0]);
    p.IsDefault = AsciiLower(TrimSpace(parts[1])) == "true";
    if (!p.Name.empty()) printers.push_back(std::move(p));
  });
  return printers;
}

// Skips the header starting with Node and expects Node,Default,Name. Default must be exactly TRUE
// after trimming. A comma inside a name splits it, and only the part before it is kept.
std::vector<Printer> parseWMICPrinters(std::string_view out) {
  std::vector<Printer> printers;
  forEachLine(out, [&](std::string_view line) {
    if (line.starts_with("Node")) return;
    auto parts = split(line, ',');
    if (parts.size() < 3) return;
    Printer p;
    p.IsDefault = TrimSpace(parts[1]) == "TRUE";
    p.Name = TrimSpace(parts[2]);
    if (!p.Name.empty()) printers.push_back(std::move(p));
  });
  return printers;
}

// An empty exeDir counts as none, so an empty path is never returned unless tempDir itself is
// empty.
std::filesystem::path dataFolder(std::string_view localAppData, const std::optional<std::filesystem::path>& exeDir,
                                 const std::filesystem::path& tempDir) {
  if (!localAppData.empty()) return std::filesystem::path(std::string(localAppData)) / "ZenuPrint";
  if (exeDir && !exeDir->empty()) return *exeDir;
  return tempDir;
}

}  // namespace zenu::printer
