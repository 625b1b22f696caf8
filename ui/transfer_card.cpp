/*
 * Builds the GTK row for one transfer and moves it from state to state. The constructor creates
 * the widgets and shows the waiting look; after that updateProgress and the mark methods set
 * status_, rewrite the labels and finish with updateIcon, which chooses the icon from status_. The
 * colour classes last applied are remembered, because a class must be named to be taken off again.
 * The methods do not test ended() themselves, so that check belongs to the caller.
 */
#include "ui/transfer_card.h"

#include "ui/theme.h"

namespace quorvin::ui {

using Theme::L;

namespace {

// A style context holds a set of classes, so an old colour left in place would compete with the
// new one. An empty `from` means none was applied yet, as on the first call; a null or empty `to`
// only removes.
void swapClass(GtkWidget* widget, const std::string& from, const char* to) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (!from.empty()) gtk_style_context_remove_class(style, from.c_str());
    if (to && *to) gtk_style_context_add_class(style, to);
}

// The ellipsis lets a long text shrink with the card instead of widening the row, and single-line
// mode keeps line breaks in the text from adding height.
GtkWidget* smallLabel(const char* cssClass) {
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
    return label;
}

}  // namespace

TransferCard::TransferCard(std::string transferId, std::string fileName, bool isUpload, uint64_t totalBytes,
                           int32_t lang)
    : transferId_(std::move(transferId)),
      fileName_(std::move(fileName)),
      isUpload_(isUpload),
      totalBytes_(totalBytes),
      lang_(lang) {
    root_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // A new widget starts with a floating reference. Sinking it makes the reference the card's
    // own, so root_ stays valid when a container drops the row; the destructor gives it back.
    g_object_ref_sink(root_);
    gtk_widget_set_size_request(root_, -1, kHeight);
    gtk_style_context_add_class(gtk_widget_get_style_context(root_), "ft-card");

    icon_ = gtk_image_new();
    gtk_image_set_pixel_size(GTK_IMAGE(icon_), 28);
    gtk_widget_set_margin_start(icon_, 8);
    gtk_widget_set_valign(icon_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(root_), icon_, FALSE, FALSE, 0);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    nameLabel_ = smallLabel("ft-card-name");
    // Replaces the end ellipsis from smallLabel, so that both the start of the name and its
    // extension stay visible. The tooltip holds the full name.
    gtk_label_set_ellipsize(GTK_LABEL(nameLabel_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_text(GTK_LABEL(nameLabel_), fileName_.c_str());
    gtk_widget_set_tooltip_text(nameLabel_, fileName_.c_str());
    sizeLabel_ = smallLabel("ft-card-size");
    gtk_label_set_text(GTK_LABEL(sizeLabel_), "0 B");
    statusLabel_ = smallLabel("ft-card-status");
    gtk_box_pack_start(GTK_BOX(texts), nameLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), sizeLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), statusLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root_), texts, TRUE, TRUE, 0);

    dismissButton_ = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_button_set_relief(GTK_BUTTON(dismissButton_), GTK_RELIEF_NONE);
    gtk_widget_set_valign(dismissButton_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(dismissButton_, 2);
    gtk_widget_set_margin_end(dismissButton_, 2);
    gtk_widget_set_tooltip_text(dismissButton_, L(lang_, "Kapat", "Dismiss"));
    // The handler gets the card as a raw pointer, which is why the destructor disconnects it.
    g_signal_connect(dismissButton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<TransferCard*>(self)->dismissClicked();
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(root_), dismissButton_, FALSE, FALSE, 0);

    // Comes after the widgets are built, since both calls write to them.
    setStatusText(L(lang_, "Bekliyor", "Waiting"), "ft-tertiary");
    updateIcon();
    gtk_widget_show_all(root_);
}

TransferCard::~TransferCard() {
    // The button's handler refers to this card: it goes with the widgets.
    g_signal_handlers_disconnect_by_data(dismissButton_, this);
    // Destroying takes the row out of its parent; the card's own reference keeps the object valid
    // until the unref that follows.
    gtk_widget_destroy(root_);
    g_object_unref(root_);
}

void TransferCard::dismissClicked() {
    if (onDismiss) {
        auto dismiss = onDismiss;  // the handler may remove (and free) this card
        dismiss(transferId_);
    }
}

std::string TransferCard::sizeText() const { return gtk_label_get_text(GTK_LABEL(sizeLabel_)); }
std::string TransferCard::statusText() const { return gtk_label_get_text(GTK_LABEL(statusLabel_)); }

// `colourClass` must not be null, because it is stored in a std::string. The swap has to run
// before that store, while statusColourClass_ still names the class to remove.
void TransferCard::setStatusText(const std::string& text, const char* colourClass) {
    gtk_label_set_text(GTK_LABEL(statusLabel_), text.c_str());
    swapClass(statusLabel_, statusColourClass_, colourClass);
    statusColourClass_ = colourClass;
}

void TransferCard::updateProgress(uint64_t bytes, uint64_t total, double nowSeconds) {
    bytesTransferred_ = bytes;
    totalBytes_ = total;
    status_ = Running;
    const double speed = speed_.sample(bytes, nowSeconds);
    gtk_label_set_text(GTK_LABEL(sizeLabel_), files::FormatProgress(bytes, total).c_str());
    std::string verb = isUpload_ ? L(lang_, "Yükleniyor", "Uploading") : L(lang_, "İndiriliyor", "Downloading");
    // With a speed of 0 the line is the bare verb, with no empty parentheses.
    if (speed > 0) verb += " (" + files::FormatSpeed(speed) + ")";
    setStatusText(verb, "ft-secondary");
    updateIcon();
}

void TransferCard::markComplete() {
    status_ = Finished;
    // A total of 0 counts as unknown: with 2048 bytes transferred and total 0, the size shown is
    // that of 2048 bytes.
    const uint64_t shown = totalBytes_ != 0 ? totalBytes_ : bytesTransferred_;
    gtk_label_set_text(GTK_LABEL(sizeLabel_), files::FormatFileSize(shown).c_str());
    setStatusText(std::string(L(lang_, "Tamamlandı", "Finished")) + " (" +
                      (isUpload_ ? L(lang_, "Yükleme", "Upload") : L(lang_, "İndirme", "Download")) + ")",
                  "ft-green");
    updateIcon();
}

void TransferCard::markError(const std::string& text) {
    status_ = Failed;
    errorMsg_ = text;
    // The label falls back to the general text, but errorMsg_ keeps what was passed, even when
    // that is empty.
    setStatusText(text.empty() ? L(lang_, "Transfer başarısız", "Transfer failed") : text, "ft-red");
    updateIcon();
}

void TransferCard::markSkipped(const std::string& text) {
    status_ = Skipped;
    // Drops the text of an earlier failure, so that errorMsg() does not report one for a skipped
    // transfer.
    errorMsg_.clear();
    setStatusText(text, "ft-secondary");
    updateIcon();
}

// The values set before the switch are the waiting look. A running upload and a failure share the
// red class, so only the icon tells them apart.
void TransferCard::updateIcon() {
    const char* name = "text-x-generic-symbolic";
    const char* colour = "ft-grey";
    switch (status_) {
        case Running:
            name = isUpload_ ? "go-up-symbolic" : "go-down-symbolic";
            colour = isUpload_ ? "ft-red" : "ft-blue";
            break;
        case Finished:
            name = "emblem-ok-symbolic";
            colour = "ft-green";
            break;
        case Failed:
            name = "dialog-warning-symbolic";
            colour = "ft-red";
            break;
        case Skipped:
            name = "action-unavailable-symbolic";
            colour = "ft-grey";
            break;
        default:
            break;
    }
    gtk_image_set_from_icon_name(GTK_IMAGE(icon_), name, GTK_ICON_SIZE_DND);
    // A set pixel size overrides the named icon size, so the icon is drawn at 28 pixels.
    gtk_image_set_pixel_size(GTK_IMAGE(icon_), 28);
    swapClass(icon_, colourClass_, colour);
    iconName_ = name;
    colourClass_ = colour;
}

}  // namespace quorvin::ui
