// The Qt backend's services: message box, cursors, help, system metrics, icons, the file-open
// dialog, the message loop, and the framework's start-up.
#include "dialog_framework/Backend.h"
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/IconFile.h"
#include "dialog_framework/qt/QtBackend.h"

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOption>
#include <QScreen>
#include <QSpacerItem>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <map>
#include <memory>

namespace quorvel::dialog_framework::qt {

// --- Modal windows ---------------------------------------------------------------------------

namespace {

// While a modal window of the backend's is up: the window that was active and its control with
// the keyboard focus. When the modal window has gone, that window is made active again and the
// control gets the focus back, as the Windows dialog manager gives it back; without a window
// manager nothing else would, and the keyboard would reach no control.
class FocusKeeper {
public:
    FocusKeeper() : m_window(QApplication::activeWindow()), m_focus(QApplication::focusWidget()) {}
    ~FocusKeeper() {
        if (!m_window || !m_window->isVisible()) return;
        m_window->activateWindow();
        if (m_focus && m_focus->window() == m_window && m_focus->isVisible() && m_focus->isEnabled())
            m_focus->setFocus(Qt::ActiveWindowFocusReason);
    }
    FocusKeeper(const FocusKeeper&) = delete;
    FocusKeeper& operator=(const FocusKeeper&) = delete;

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_focus;
};

// The width a top-level window needs for `caption` in its title bar beside the window manager's
// icon and buttons, each taken as a square a little higher than the title's letters, with room
// for the frame. Qt's own message box leaves only 50 pixels beside the caption, and a window
// manager with a menu icon and three buttons then cuts a short caption to "...".
int WidthForCaption(const QString& caption) {
    QFont title = QApplication::font();
    title.setBold(true);
    const QFontMetrics metrics(title);
    const int button = metrics.height() + 6;
    return metrics.horizontalAdvance(caption) + 5 * button + 2 * metrics.height();
}

}  // namespace

// --- Message box -----------------------------------------------------------------------------

int QtBackend::ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
    case MB_ICONASTERISK: icon = QMessageBox::Information; break;
    default: break;
    }
    const QMessageBox::StandardButtons buttons = (type & MB_TYPEMASK) == MB_OKCANCEL
                                                     ? QMessageBox::Ok | QMessageBox::Cancel
                                                     : QMessageBox::Ok;
    QWidget* parent = WidgetFromHandle(owner);
    if (parent && !parent->isVisible()) parent = nullptr;
    QMessageBox box(icon, QString::fromLocal8Bit(caption ? caption : ""), QString::fromLocal8Bit(text ? text : ""),
                    buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // The box sizes itself to its layout's minimum when shown: a row as wide as the caption
    // needs keeps it from becoming narrower than that.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(WidthForCaption(box.windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    if (type & MB_SYSTEMMODAL) {
        // Above every window, blocking all of the program's.
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    } else {
        box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    }
    const FocusKeeper focus;
    return box.exec() == QMessageBox::Cancel ? IDCANCEL : IDOK;
}

// --- Cursors ---------------------------------------------------------------------------------

namespace {

HICON__ g_arrowCursor{QImage(), Qt::ArrowCursor, QIcon()};
HICON__ g_waitCursor{QImage(), Qt::WaitCursor, QIcon()};
HCURSOR g_currentCursor = &g_arrowCursor;
bool g_cursorOverridden = false;

}  // namespace

HCURSOR QtBackend::LoadStandardCursor(StandardCursor which) {
    return which == StandardCursor::Wait ? &g_waitCursor : &g_arrowCursor;
}

HCURSOR QtBackend::SetCursor(HCURSOR cursor) {
    const HCURSOR previous = g_currentCursor;
    if (g_cursorOverridden) {
        QGuiApplication::restoreOverrideCursor();
        g_cursorOverridden = false;
    }
    if (cursor && cursor->shape && *cursor->shape != Qt::ArrowCursor) {
        QGuiApplication::setOverrideCursor(QCursor(*cursor->shape));
        g_cursorOverridden = true;
    } else if (cursor && !cursor->shape) {
        QGuiApplication::setOverrideCursor(QCursor(QPixmap::fromImage(cursor->image)));
        g_cursorOverridden = true;
    }
    // Qt sends the change to the display server at once, so it shows while the caller blocks
    // without taking messages. Nothing here takes the window system's events: input given while
    // the wait cursor showed stays queued until the caller next takes messages, which is when
    // its message box has come up and blocks the dialog, as a disabled owner on Windows.
    // (QGuiApplication::sync() would deliver it here: a click on "Convert NOW" would start a
    // second run before the first one's "Finished!", and a close box would end the dialog.)
    g_currentCursor = cursor ? cursor : &g_arrowCursor;
    return previous;
}

// --- Help ------------------------------------------------------------------------------------

namespace {

// No Windows help viewer exists here: a help file is handed to the desktop's viewer for it,
// and a missing one fails as it does on Windows.
class DesktopHelpEngine final : public HelpEngine {
public:
    BOOL Show(HWND, LPCSTR helpFile, UINT, ULONG_PTR) override {
        const QString path = QFile::decodeName(helpFile ? helpFile : "");
        if (path.isEmpty() || !QFileInfo(path).isFile()) return FALSE;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path)) ? TRUE : FALSE;
    }
};

DesktopHelpEngine g_desktopHelp;
HelpEngine* g_helpEngine = nullptr;

}  // namespace

void SetHelpEngine(HelpEngine* engine) { g_helpEngine = engine; }

BOOL QtBackend::ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) {
    HelpEngine& engine = g_helpEngine ? *g_helpEngine : g_desktopHelp;
    return engine.Show(owner, helpFile, command, data);
}

// --- System metrics --------------------------------------------------------------------------

int QtBackend::SystemMetric(int index) {
    QStyle* style = QApplication::style();
    switch (index) {
    case SM_CXICON:
    case SM_CYICON: return style ? style->pixelMetric(QStyle::PM_LargeIconSize) : 32;
    default: return 0;
    }
}

// --- Icons -----------------------------------------------------------------------------------

namespace {

// The image at `index` of the icon file, decoded by Qt's own ICO reader (qtbase's "ico" image
// plugin): bitmaps of every depth with their masks, and PNG images.
QImage DecodeIconImage(std::span<const unsigned char> file, std::size_t index) {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()),
                                               static_cast<qsizetype>(file.size()));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer, "ico");
    if (!reader.jumpToImage(static_cast<int>(index))) return {};
    return reader.read();
}

}  // namespace

HICON QtBackend::LoadIconResource(UINT id) {
    static std::map<UINT, std::unique_ptr<HICON__>> loaded;
    if (auto found = loaded.find(id); found != loaded.end()) return found->second.get();
    // Which image Windows would show is ours to find (IconFile.h): Qt's reader cannot tell a
    // 4-bit bitmap from an 8-bit one.
    const std::span<const unsigned char> file = FindIconResource(id);
    const std::vector<IconEntry> entries = ReadIconDirectory(file);
    const int size = SystemMetric(SM_CXICON);
    const IconEntry* entry = BestIconEntry(entries, size);
    if (!entry) return nullptr;
    QImage image = DecodeIconImage(file, static_cast<std::size_t>(entry - entries.data()));
    if (image.isNull()) return nullptr;
    if (image.width() != size || image.height() != size)
        image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Every size the resource holds, each from its deepest image, for the window's icon.
    QIcon sizes;
    for (const IconEntry& each : entries) {
        const IconEntry* best = BestIconEntry(entries, each.width);
        if (best != &each) continue;
        const QImage decoded = DecodeIconImage(file, static_cast<std::size_t>(&each - entries.data()));
        if (!decoded.isNull()) sizes.addPixmap(QPixmap::fromImage(decoded));
    }
    auto icon = std::make_unique<HICON__>(HICON__{image, std::nullopt, sizes});
    return loaded.emplace(id, std::move(icon)).first->second.get();
}

// --- File-open dialog ------------------------------------------------------------------------

void ConfigureFileDialog(QFileDialog& dialog, const FileOpenRequest& request) {
    // Qt's own dialog: its filters then follow the rules given here on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Windows compares names without regard to case.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!request.title.empty()) dialog.setWindowTitle(QString::fromLocal8Bit(request.title));
    if (!request.initialDirectory.empty()) dialog.setDirectory(QFile::decodeName(request.initialDirectory.c_str()));

    QStringList nameFilters;
    for (const FileOpenFilter& filter : request.filters) {
        QStringList patterns;
        for (const std::string& pattern : TranslatePatterns(filter.pattern))
            patterns << QString::fromLocal8Bit(pattern);
        nameFilters << QString::fromLocal8Bit(filter.description) + QStringLiteral(" (") + patterns.join(' ') +
                           QStringLiteral(")");
    }
    if (!nameFilters.isEmpty()) {
        // Qt reads a filter's patterns from its text; what it shows is the description alone,
        // as the request gives it.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilters(nameFilters);
        dialog.selectNameFilter(nameFilters.value(request.selectedFilter));
    }
    if (!request.initialName.empty()) dialog.selectFile(QFile::decodeName(request.initialName.c_str()));

    // Room for the side bar's places and the list's name, size, type and date columns in the
    // dialog's font, instead of Qt's default size, which cuts both.
    const QFontMetrics metrics(dialog.font());
    const int letter = metrics.averageCharWidth();
    auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter"));
    auto* sideBar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    if (splitter && sideBar && sideBar->model()) {
        int places = 0;
        for (int row = 0; row < sideBar->model()->rowCount(); ++row)
            places = std::max(places, metrics.horizontalAdvance(sideBar->model()->index(row, 0).data().toString()));
        // The icon, the item's margins and the frame beside the longest name.
        splitter->setSizes({places + sideBar->iconSize().width() + 3 * metrics.height(), 90 * letter});
    }
    if (auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->setMinimumSectionSize(metrics.height());
        if (header->count() >= 4) {
            header->resizeSection(0, 36 * letter);
            header->resizeSection(1, metrics.horizontalAdvance(QStringLiteral("1023.9 KiB")) + 3 * letter);
            header->resizeSection(2, 20 * letter);
            const QString latest = QLocale::system().toString(QDateTime(QDate(2099, 12, 31), QTime(23, 59)),
                                                              QLocale::ShortFormat);
            header->resizeSection(3, metrics.horizontalAdvance(latest) + 4 * letter);
        }
        // Once a folder is listed, its sizes, types and dates get the room they take.
        if (auto* files = qobject_cast<QFileSystemModel*>(list->model())) {
            QObject::connect(files, &QFileSystemModel::directoryLoaded, list, [list] {
                for (int column = 1; column < list->header()->count(); ++column) {
                    const int before = list->header()->sectionSize(column);
                    list->resizeColumnToContents(column);
                    if (list->header()->sectionSize(column) < before) list->header()->resizeSection(column, before);
                }
            });
        }
    }
    QSize size(110 * letter + 6 * metrics.height(), 34 * metrics.height());
    if (const QScreen* screen = dialog.screen()) size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog.resize(size);
}

std::optional<std::string> QtBackend::ShowFileOpenDialog(const FileOpenRequest& request, const OPENFILENAMEA&) {
    QFileDialog dialog(WidgetFromHandle(request.owner));
    ConfigureFileDialog(dialog, request);
    const FocusKeeper focus;
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    const QFileInfo chosen(files.front());
    if (request.fileMustExist && !chosen.isFile()) return std::nullopt;
    if (request.pathMustExist && !chosen.absoluteDir().exists()) return std::nullopt;
    return QFile::encodeName(chosen.absoluteFilePath()).toStdString();
}

// --- Fonts, start-up and the message loop ----------------------------------------------------

QFont DialogFont(const DialogFontSpec& described) {
    QFont font(QString::fromLocal8Bit(described.typeface));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int dpi = screen ? qRound(screen->logicalDotsPerInchY()) : 96;
    font.setPixelSize(PointsToPixels(described.pointSize, dpi));
    if (described.weight > 0) font.setWeight(QFont::Weight(described.weight));
    font.setItalic(described.italic);
    return font;
}

QFont DialogTextFont(const QFont& layout, qreal devicePixelRatio, const QStringList& texts) {
    if (qFuzzyCompare(devicePixelRatio, 1.0)) return layout;
    const QFontInfo resolved(layout);
    if (QFontDatabase::isSmoothlyScalable(resolved.family(), resolved.styleName())) return layout;

    QFont scalable = layout;
    scalable.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
    scalable.setStyleStrategy(QFont::PreferOutline);
    const QFontMetricsF wanted(layout);
    const auto fits = [&](const QFont& font) {
        const QFontMetricsF drawn(font);
        for (const QString& text : texts)
            if (drawn.horizontalAdvance(text) > wanted.horizontalAdvance(text)) return false;
        return true;
    };
    // The narrowest condensing that fits, from the ratio of the widest text, then a percent at a
    // time for the rounding of the glyphs' advances.
    double ratio = 1.0;
    const QFontMetricsF drawn(scalable);
    for (const QString& text : texts) {
        const qreal room = wanted.horizontalAdvance(text);
        if (room > 0) ratio = std::max(ratio, drawn.horizontalAdvance(text) / room);
    }
    int stretch = std::min(100, static_cast<int>(100.0 / ratio));
    for (;;) {
        QFont condensed = scalable;
        condensed.setStretch(stretch);
        if (fits(condensed) || stretch <= 50) return condensed;
        --stretch;
    }
}

BaseUnits FontBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    return BaseUnitsFromFontMetrics(metrics.horizontalAdvance(QString::fromLatin1(kAverageWidthSample)),
                                    metrics.height());
}

namespace {

// Paints in whole device pixels for the life of the object: `logical` (the painter's coordinates)
// comes out as the device pixels it covers, and the painter takes device coordinates. On a
// scaled screen a line one pixel wide in the painter's coordinates covers one or two device
// pixels by where it falls, and a frame drawn so gets gaps and doubled sides.
class DevicePixels {
public:
    DevicePixels(QPainter* painter, const QRect& logical) : m_painter(painter) {
        const QTransform toDevice = painter->deviceTransform();
        const QRectF mapped = toDevice.mapRect(QRectF(logical));
        m_rect = QRect(QPoint(qRound(mapped.left()), qRound(mapped.top())),
                       QPoint(qRound(mapped.right()) - 1, qRound(mapped.bottom()) - 1));
        painter->save();
        painter->setWorldTransform(toDevice.inverted() * painter->worldTransform());
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(Qt::NoPen);
    }
    ~DevicePixels() { m_painter->restore(); }
    DevicePixels(const DevicePixels&) = delete;
    DevicePixels& operator=(const DevicePixels&) = delete;

    const QRect& rect() const { return m_rect; }
    // A line one device pixel wide along each side of `r`.
    void Ring(const QRect& r, const QBrush& top, const QBrush& bottom) const {
        if (r.width() <= 0 || r.height() <= 0) return;
        m_painter->fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), top);
        m_painter->fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), top);
        m_painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottom);
        m_painter->fillRect(QRect(r.right(), r.top(), 1, r.height()), bottom);
    }

private:
    QPainter* m_painter;
    QRect m_rect;
};

// Qt's plain "Windows" look, with the default push button drawn as Windows draws it: a frame of
// the shadow colour around the raised button, which Qt's own draws no differently from any
// other. The frame, the button's bevel and the focus rectangle are drawn one device pixel wide
// at every scale, as at 96 DPI.
class ClassicStyle final : public QProxyStyle {
public:
    ClassicStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Windows"))) {}

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (element != CE_PushButtonBevel || !button || !(button->features & QStyleOptionButton::DefaultButton) ||
            (button->features & QStyleOptionButton::Flat)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const QPalette& palette = option->palette;
        const DevicePixels device(painter, option->rect);
        device.Ring(device.rect(), palette.shadow(), palette.shadow());
        const QRect bevel = device.rect().adjusted(1, 1, -1, -1);
        if (option->state & State_Sunken) {
            // Pressed: flat, inside a dark line.
            painter->fillRect(bevel, palette.button());
            device.Ring(bevel, palette.dark(), palette.dark());
            return;
        }
        const bool on = option->state & State_On;
        painter->fillRect(bevel, on ? QBrush(palette.light().color(), Qt::Dense4Pattern) : palette.button());
        device.Ring(bevel, palette.light(), palette.shadow());
        device.Ring(bevel.adjusted(1, 1, -1, -1), palette.button(), palette.dark());
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option);
        if (element != PE_FrameFocusRect || !focus) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // Windows' dotted focus rectangle, shown as the base style shows it.
        if (!(option->state & State_KeyboardFocusChange) && !proxy()->styleHint(SH_UnderlineShortcut, option, widget))
            return;
        const QColor background = focus->backgroundColor.isValid() ? focus->backgroundColor
                                                                   : painter->background().color();
        const QColor dots(background.red() ^ 0xFF, background.green() ^ 0xFF, background.blue() ^ 0xFF);
        const DevicePixels device(painter, option->rect);
        painter->setBrushOrigin(device.rect().topLeft());
        const QBrush pattern(dots, Qt::Dense4Pattern);
        device.Ring(device.rect(), pattern, pattern);
    }
};

}  // namespace

void InitializeFramework() {
    static QtBackend backend;
    InstallBackend(&backend);

    // No common-controls manifest: the classic, unthemed controls.
    if (QStyleFactory::keys().contains(QStringLiteral("Windows"), Qt::CaseInsensitive))
        QApplication::setStyle(new ClassicStyle);

    // "MS Shell Dlg" is the dialog font's alias on Windows; here it stands for the same
    // "MS Sans Serif" when that is installed, so the dialog units come out as on Windows.
    // Its scalable "Tahoma" beside it draws the dialogs' texts on a scaled screen.
    static const char* const kDialogFontFolders[] = {
        "/usr/share/wine/fonts/",
        "/usr/local/share/wine/fonts/",
    };
    static bool fontsLoaded = false;
    if (!fontsLoaded) {
        fontsLoaded = true;
        for (const char* folder : kDialogFontFolders) {
            const QString dialogFont = QString::fromLatin1(folder) + QStringLiteral("ms_sans_serif.ttf");
            if (QFileInfo::exists(dialogFont) && QFontDatabase::addApplicationFont(dialogFont) >= 0) {
                QFont::insertSubstitution(QStringLiteral("MS Shell Dlg"), QStringLiteral("MS Sans Serif"));
                const QString scalable = QString::fromLatin1(folder) + QStringLiteral("tahoma.ttf");
                if (QFileInfo::exists(scalable)) QFontDatabase::addApplicationFont(scalable);
                break;
            }
        }
    }

    QGuiApplication::setDesktopFileName(QStringLiteral("quorvel"));
    if (CWinApp* app = AfxGetApp())
        app->SetModulePath(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString());
}

int QtBackend::RunMessageLoop() {
    // Until the last window closes.
    return QApplication::exec();
}

}  // namespace quorvel::dialog_framework::qt

int AfxWinMain(int argc, char** argv) {
    CWinApp* app = AfxGetApp();
    if (!app || argc < 1) return 1;
    // The command line is not read, not even by Qt (its -style, -reverse and the like would
    // change the dialog): Qt sees the program's name only.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QApplication qtApplication(qtArgc, qtArgv);
    quorvel::dialog_framework::qt::InitializeFramework();
    return quorvel::dialog_framework::RunApplication(*app);
}
