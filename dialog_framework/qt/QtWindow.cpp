// Windows and dialogs over Qt Widgets: a dialog template becomes a fixed top-level widget with
// one child widget per control, placed in pixels from the template's dialog units, and the
// dialog manager's keyboard rules are applied to every key that reaches it.
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"
#include "dialog_framework/qt/QtBackend.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <map>
#include <memory>
#include <vector>

namespace quorvel::dialog_framework::qt {
namespace {

const char* const kControlIdProperty = "quorvelControlId";
const char* const kTemplateDefaultProperty = "quorvelTemplateDefault";

class DialogWindow final : public QWidget {
public:
    DialogWindow(CDialog& owner, const DialogTemplate& dialogTemplate, QWidget* parent);

    void FocusFirstTabStop();
    // Centres the window again once a window manager has put its frame around it: before the
    // window is first shown only its client area's size is known.
    void CentreAgainWhenFramed() { m_centreWhenFramed = true; }
    BaseUnits baseUnits() const { return m_baseUnits; }
    // The painter open while the window paints, and how many painting contexts share it.
    QPainter* painter() const { return m_painter; }
    void setPainter(QPainter* painter) { m_painter = painter; }
    int& painterUsers() { return m_painterUsers; }

protected:
    void paintEvent(QPaintEvent*) override { FrameworkAccess::Paint(m_owner); }
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool HandleDialogKey(QWidget* target, const QKeyEvent& key);
    QWidget* CreateControl(const DialogControlSpec& item);
    void ShowDefaultButtonFor(QWidget* focus);

    CDialog& m_owner;
    BaseUnits m_baseUnits{};
    std::vector<QWidget*> m_tabStops;
    QPainter* m_painter = nullptr;
    int m_painterUsers = 0;
    bool m_centreWhenFramed = false;
};

// Puts the window's frame (its client area where it has none yet) in the middle of the work
// area of its screen.
void CentreFrameOnWorkArea(QWidget* widget) {
    QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = widget->frameGeometry().size();
    const int left = (area.left() + area.left() + area.width()) / 2 - size.width() / 2;
    const int top = (area.top() + area.top() + area.height()) / 2 - size.height() / 2;
    widget->move(left, top);  // a window's position is its frame's
}

Qt::WindowFlags FlagsForStyle(DWORD style, DWORD exStyle) {
    Qt::WindowFlags flags = (exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint;
    if ((style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    if (style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

DialogWindow::DialogWindow(CDialog& owner, const DialogTemplate& dialogTemplate, QWidget* parent)
    : QWidget(parent, FlagsForStyle(dialogTemplate.style, dialogTemplate.exStyle)), m_owner(owner) {
    // The layout comes from the template's font; the texts are drawn in it, or on a scaled
    // screen in a scalable stand-in that gives each of them the same room.
    const QFont layoutFont = DialogFont(dialogTemplate.font);
    m_baseUnits = FontBaseUnits(layoutFont);
    QStringList texts;
    for (const DialogControlSpec& item : dialogTemplate.controls)
        if (item.text && *item.text) texts << QString::fromLocal8Bit(item.text);
    setFont(DialogTextFont(layoutFont, screen() ? screen()->devicePixelRatio() : devicePixelRatioF(), texts));
    setWindowTitle(QString::fromLocal8Bit(dialogTemplate.caption));
    setWindowModality(Qt::ApplicationModal);

    const QSize client(ToPixelsX(dialogTemplate.cx, m_baseUnits), ToPixelsY(dialogTemplate.cy, m_baseUnits));
    if (dialogTemplate.style & WS_THICKFRAME)
        resize(client);
    else
        setFixedSize(client);
    move(ToPixelsX(dialogTemplate.x, m_baseUnits), ToPixelsY(dialogTemplate.y, m_baseUnits));

    for (const DialogControlSpec& item : dialogTemplate.controls) {
        QWidget* control = CreateControl(item);
        control->setProperty(kControlIdProperty, item.id);
        control->setGeometry(ToPixelsX(item.x, m_baseUnits), ToPixelsY(item.y, m_baseUnits),
                             ToPixelsX(item.cx, m_baseUnits), ToPixelsY(item.cy, m_baseUnits));
        control->setEnabled(!(item.style & WS_DISABLED));
        control->setVisible(item.style & WS_VISIBLE);
        if (item.style & WS_TABSTOP) {
            control->setFocusPolicy(Qt::StrongFocus);
            if (!m_tabStops.empty()) setTabOrder(m_tabStops.back(), control);
            m_tabStops.push_back(control);
        }
    }
}

QWidget* DialogWindow::CreateControl(const DialogControlSpec& item) {
    const QString text = QString::fromLocal8Bit(item.text ? item.text : "");
    switch (item.kind) {
    case ControlClass::Button: {
        auto* button = new QPushButton(text, this);
        button->setAutoDefault(false);
        const bool templateDefault = (item.style & 0x0F) == BS_DEFPUSHBUTTON;
        button->setProperty(kTemplateDefaultProperty, templateDefault);
        button->setDefault(templateDefault);
        button->setFocusPolicy(Qt::ClickFocus);
        const unsigned id = item.id;
        QObject::connect(button, &QPushButton::clicked, this, [this, id] { FrameworkAccess::Command(m_owner, id); });
        return button;
    }
    case ControlClass::Edit: {
        auto* edit = new QLineEdit(text, this);
        edit->setFrame(item.style & WS_BORDER);
        edit->setReadOnly(item.style & ES_READONLY);
        const DWORD align = item.style & 0x03;
        edit->setAlignment((align == ES_CENTER  ? Qt::AlignHCenter
                            : align == ES_RIGHT ? Qt::AlignRight
                                                : Qt::AlignLeft) |
                           Qt::AlignVCenter);
        edit->setFocusPolicy(Qt::ClickFocus);
        return edit;
    }
    case ControlClass::Static: break;
    }
    auto* label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    const DWORD type = item.style & SS_TYPEMASK;
    label->setWordWrap(type != SS_LEFTNOWORDWRAP);
    label->setAlignment((type == SS_CENTER  ? Qt::AlignHCenter
                         : type == SS_RIGHT ? Qt::AlignRight
                                            : Qt::AlignLeft) |
                        Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

void DialogWindow::FocusFirstTabStop() {
    for (QWidget* control : m_tabStops) {
        if (control->isEnabled() && !control->isHidden()) {
            control->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The close box and the window manager's close are the cancel command; the dialog itself
    // decides whether it ends.
    event->ignore();
    FrameworkAccess::Command(m_owner, IDCANCEL);
}

bool DialogWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && m_centreWhenFramed && watched == windowHandle()) {
        // Shown: the window manager, if any, has framed it by now.
        m_centreWhenFramed = false;
        if (!windowHandle()->frameMargins().isNull()) CentreFrameOnWorkArea(this);
        return false;
    }
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::FocusIn) return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target->window() != this) return false;
    if (event->type() == QEvent::FocusIn) {
        ShowDefaultButtonFor(target);
        return false;
    }
    if (!isVisible()) return false;
    return HandleDialogKey(target, static_cast<const QKeyEvent&>(*event));
}

// As the dialog manager does: a push button that has the focus is the default button while it
// has it, drawn with the default button's thick frame (Enter clicks it either way); with the
// focus elsewhere, the template's default button, if any, is the default again.
void DialogWindow::ShowDefaultButtonFor(QWidget* focus) {
    auto* focusedButton = qobject_cast<QPushButton*>(focus);
    for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        const bool isDefault = focusedButton ? button == focusedButton
                                             : button->property(kTemplateDefaultProperty).toBool();
        if (button->isDefault() != isDefault) button->setDefault(isDefault);
    }
}

// The dialog manager's rules, applied before the focused control sees the key.
bool DialogWindow::HandleDialogKey(QWidget* target, const QKeyEvent& key) {
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    switch (key.key()) {
    case Qt::Key_Escape: FrameworkAccess::Command(m_owner, IDCANCEL); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // The focused push button, else the default button, else the OK command.
        if (auto* button = qobject_cast<QPushButton*>(target)) {
            if (button->isEnabled()) button->click();
            return true;
        }
        for (QPushButton* button : findChildren<QPushButton*>()) {
            if (button->property(kTemplateDefaultProperty).toBool()) {
                if (button->isEnabled()) button->click();
                return true;
            }
        }
        FrameworkAccess::Command(m_owner, IDOK);
        return true;
    }
    case Qt::Key_F1:
        if (modifiers != Qt::NoModifier) return false;
        FrameworkAccess::Command(m_owner, ID_HELP);
        return true;
    case Qt::Key_F4:
        if (modifiers != Qt::AltModifier) return false;
        FrameworkAccess::Command(m_owner, IDCANCEL);
        return true;
    default: return false;
    }
}

// A modal dialog while it runs: its window, its loop, and how it ended.
struct ModalState {
    DialogWindow* window = nullptr;
    QEventLoop loop;
    int result = IDCANCEL;
    bool ended = false;
};

std::map<const CDialog*, ModalState*> g_running;

}  // namespace

QWidget* DialogControl(HWND dialog, unsigned id) {
    QWidget* window = WidgetFromHandle(dialog);
    if (!window) return nullptr;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (ControlId(child) == id) return child;
    }
    return nullptr;
}

std::optional<BaseUnits> DialogBaseUnits(HWND dialog) {
    auto* window = dynamic_cast<DialogWindow*>(WidgetFromHandle(dialog));
    if (!window) return std::nullopt;
    return window->baseUnits();
}

std::optional<unsigned> ControlId(const QWidget* widget) {
    const QVariant id = widget->property(kControlIdProperty);
    if (!id.isValid()) return std::nullopt;
    return id.toUInt();
}

// --- Windows ---------------------------------------------------------------------------------

void QtBackend::SetText(HWND window, LPCSTR text) {
    QWidget* widget = WidgetFromHandle(window);
    const QString value = QString::fromLocal8Bit(text ? text : "");
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // As a Windows edit box takes a new text: the caret at its start, which shows a text
        // longer than the box from its beginning (a path from its drive or root).
        edit->setText(value);
        edit->setCursorPosition(0);
    } else if (auto* button = qobject_cast<QPushButton*>(widget))
        button->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(value);
    else
        widget->setWindowTitle(value);
}

void QtBackend::SetControlText(HWND dialog, int id, LPCSTR text) {
    if (QWidget* control = DialogControl(dialog, static_cast<unsigned>(id))) SetText(HandleFromWidget(control), text);
}

LRESULT QtBackend::SendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    QWidget* widget = WidgetFromHandle(window);
    switch (message) {
    case WM_SETICON: {
        // One Qt icon serves both sizes; the small one is the same image scaled down.
        static_cast<void>(wParam);
        const QVariant previous = widget->property("quorvelIcon");
        auto* icon = reinterpret_cast<HICON>(lParam);
        widget->setProperty("quorvelIcon", QVariant::fromValue(reinterpret_cast<quintptr>(icon)));
        widget->setWindowIcon(!icon                   ? QIcon()
                              : !icon->sizes.isNull() ? icon->sizes
                                                      : QIcon(QPixmap::fromImage(icon->image)));
        return static_cast<LRESULT>(previous.value<quintptr>());
    }
    case WM_ICONERASEBKGND: {
        // Erases the client area of the minimised window with the window's background.
        auto* painter = reinterpret_cast<QPainter*>(wParam);
        if (painter) painter->fillRect(widget->rect(), widget->palette().window());
        return 1;
    }
    default: return 0;
    }
}

BOOL QtBackend::IsMinimized(HWND window) { return WidgetFromHandle(window)->isMinimized(); }

RECT QtBackend::ClientRect(HWND window) {
    const QSize size = WidgetFromHandle(window)->size();
    return RECT{0, 0, size.width(), size.height()};
}

void QtBackend::CenterOnWorkArea(HWND window) {
    QWidget* widget = WidgetFromHandle(window);
    CentreFrameOnWorkArea(widget);
    if (auto* dialog = dynamic_cast<DialogWindow*>(widget); dialog && !dialog->isVisible())
        dialog->CentreAgainWhenFramed();
}

// --- Painting --------------------------------------------------------------------------------

HDC QtBackend::BeginPaint(HWND window) {
    QWidget* widget = WidgetFromHandle(window);
    auto* dialog = dynamic_cast<DialogWindow*>(widget);
    if (dialog && dialog->painter()) {
        ++dialog->painterUsers();  // nested: share the open one
        return reinterpret_cast<HDC>(dialog->painter());
    }
    auto* painter = new QPainter(widget);
    if (dialog) {
        dialog->setPainter(painter);
        dialog->painterUsers() = 1;
    }
    return reinterpret_cast<HDC>(painter);
}

void QtBackend::EndPaint(HWND window, HDC context) {
    auto* painter = reinterpret_cast<QPainter*>(context);
    auto* dialog = dynamic_cast<DialogWindow*>(WidgetFromHandle(window));
    if (dialog && dialog->painter() == painter) {
        if (--dialog->painterUsers() > 0) return;
        dialog->setPainter(nullptr);
    }
    delete painter;
}

BOOL QtBackend::DrawIcon(HDC context, int x, int y, HICON icon) {
    auto* painter = reinterpret_cast<QPainter*>(context);
    painter->drawImage(QRect(x, y, SystemMetric(SM_CXICON), SystemMetric(SM_CYICON)), icon->image);
    return TRUE;
}

// --- Dialogs ---------------------------------------------------------------------------------

INT_PTR QtBackend::RunModalDialog(CDialog& dialog, HWND parentHandle) {
    const DialogTemplate* dialogTemplate = FindDialogTemplate(dialog.GetTemplateId());
    if (!dialogTemplate) return -1;
    QWidget* parent = WidgetFromHandle(parentHandle);

    ModalState modal;
    g_running[&dialog] = &modal;
    auto window = std::make_unique<DialogWindow>(dialog, *dialogTemplate, parent);
    modal.window = window.get();
    dialog.m_hWnd = HandleFromWidget(window.get());

    const QPoint placed = window->pos();
    if (FrameworkAccess::InitDialog(dialog)) window->FocusFirstTabStop();
    // A dialog that its initialisation did not move is centred before it is first shown.
    if (!modal.ended) {
        // Created first, so that the frame's size is known where the platform can tell it.
        window->winId();
        if (window->pos() == placed) dialog.CenterWindow();
        qApp->installEventFilter(window.get());
        window->show();
        if (!modal.ended) modal.loop.exec(QEventLoop::DialogExec);
        qApp->removeEventFilter(window.get());
    }

    const int result = modal.result;
    window->hide();
    window.reset();
    dialog.m_hWnd = nullptr;
    g_running.erase(&dialog);
    return result;
}

void QtBackend::EndModalDialog(CDialog& dialog, int result) {
    const auto running = g_running.find(&dialog);
    if (running == g_running.end()) return;
    ModalState& modal = *running->second;
    modal.result = result;
    modal.ended = true;
    if (modal.window) modal.window->hide();
    modal.loop.exit(result);
}

}  // namespace quorvel::dialog_framework::qt
