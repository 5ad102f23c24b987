#pragma once

#include "app/windows/PaneWindowController.h"

#include <QString>

#include <memory>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class Settings;
namespace Ui {
class Preferences;
}

// The preferences window: the panes "General", "Transfer", "iTunes" and "Advanced", each control
// showing one preference and storing it the moment the user changes it (there is no Apply step).
// Controls react to what the user does only (clicks, choices, edits): refilling a control from
// the settings never stores anything.
class PrefController : public PaneWindowController {
    Q_OBJECT
public:
    // The first item of the playlist menu when the library has no playlist of that name, and
    // the choice when the stored one is gone.
    static inline const QString kDefaultPlaylist = QStringLiteral("Tavrel");
    static inline const QString kCreatePlaylistItem = QStringLiteral("Create New Playlist...");

    // A window over the given settings (tests make their own); the window and its controls are
    // built and filled at once.
    explicit PrefController(Settings& settings, QObject* parent = nullptr);
    ~PrefController() override;

    // The one window of the process, over Settings::settings(), made at the first call.
    static PrefController* sharedPrefsWindowController();

    Ui::Preferences* ui() const { return ui_.get(); }
    Settings& settings() const { return settings_; }

    // The outlets, pane by pane.
    QCheckBox* ckCheckForUpdates() const;
    QWidget* viewTransfer() const;
    QRadioButton* rbLocationDesktop() const;
    QRadioButton* rbLocationCustom() const;
    QLineEdit* txLocation() const;
    QPushButton* btnLocation() const;
    QComboBox* pubFileOption() const;
    QCheckBox* ckOrganized() const;
    QLineEdit* txPattern() const;
    QLabel* txPatternTip() const;
    QCheckBox* ckAdd2Playlist() const;
    QComboBox* pubPlaylists() const;
    QWidget* viewAdvance() const;
    QCheckBox* ckCopyMeta() const;
    QGroupBox* boxUser() const;
    QGroupBox* boxTrack() const;
    QGroupBox* boxExtended() const;
    QCheckBox* ckMetaTitle() const;
    QCheckBox* ckMetaRating() const;

    void awakeFromNib();

    // Actions.
    void OnCheckForUpdatesChange();
    void OnPauseITunesChange();
    void OnLocationTypeChange(int row);
    void OnChooseLocation();
    void OnFileOptionChange(int index);
    void OnOrganizedChange();
    void OnPatternChange(const QString& text);
    void OnAdd2Library();
    void OnAdd2Playlist();
    void OnPlaylistChange(int index);
    void OnMetadataChange();
    void OnFieldChange(QAbstractButton* sender);

    // The name prompt; nullopt when cancelled.
    std::optional<QString> textInput();
    // Re-fits the window to the pane shown under identifier after that pane changed its size.
    void updateViewForIdentifier(const QString& identifier, bool animate);

    // Refreshers, each re-reading the settings for one group of controls.
    void updateGeneralOptions();
    void updateSaveLocation();
    void updateFileOption();
    void updateOrganized();
    void updateITunesOptionUI();
    // Refills the playlist menu from the library and selects name (item 0 when empty or
    // absent). Answers whether the library's playlists could be read.
    bool updatePlaylists(const std::optional<QString>& name);
    void updateITunesOptions();
    void updateAdvanceOptions();

    // The Advanced pane's size with and without the metadata boxes.
    static constexpr QSize kAdvanceSizeWithMeta{624, 237};
    static constexpr QSize kAdvanceSizeWithoutMeta{400, 100};

protected:
    void setupToolbar() override;

private:
    // The index of the ordinary menu item titled name (never the create command), or -1.
    int playlistItemIndex(const QString& name) const;
    // The menu shows what is stored: the stored name (added to the menu when the library could
    // not list it), or the default playlist when nothing is stored.
    void selectStoredPlaylist();
    QString chooseFolder(const QString& startFolder, bool* ok);

    Settings& settings_;
    std::unique_ptr<QWidget> form_;
    std::unique_ptr<Ui::Preferences> ui_;
};
