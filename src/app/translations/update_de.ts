<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>Quillcast 3 Client Update</source>
        <translation>Quillcast 3 Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>Stabil</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>Alpha</source>
        <translation>Alpha</translation>
    </message>
    <message>
        <source>Update to Quillcast %1</source>
        <translation>Aktualisierung auf Quillcast %1</translation>
    </message>
    <message>
        <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
        <translation>Sie nutzen derzeit den &lt;strong&gt;Kanal %1&lt;/strong&gt;.</translation>
    </message>
    <message>
        <source>Step one: Updating updater</source>
        <translation>Schritt eins: Aktualisierung des Updaters</translation>
    </message>
    <message>
        <source>Step two: Updating Quillcast client</source>
        <translation>Schritt zwei: Aktualisierung des Quillcast-Clients</translation>
    </message>
    <message>
        <source>Update cancelled</source>
        <translation>Aktualisierung abgebrochen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Update cancelled. Push &quot;Details&quot; to check reasons.</source>
        <translation>Aktualisierung abgebrochen. Klicken Sie auf „Details“, um die Gründe zu sehen.</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Möchten Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Confirm reboot</source>
        <translation>Neustart bestätigen</translation>
    </message>
    <message>
        <source>&lt;p&gt;A computer restart is required to proceed with the client update. If you do not reboot now, the Quillcast update will be cancelled.&lt;/p&gt;&lt;p&gt;Do you want to reboot now?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Um die Aktualisierung des Clients fortzusetzen, muss der Computer neu gestartet werden. Wenn Sie ihn jetzt nicht neu starten, wird die Quillcast-Aktualisierung abgebrochen.&lt;/p&gt;&lt;p&gt;Möchten Sie den Computer jetzt neu starten?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Client Update</source>
        <translation>Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Update failed</source>
        <translation>Aktualisierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Update failed: %1</source>
        <translation>Aktualisierung fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Push &quot;Details&quot; for the whole log.</source>
        <translation>Klicken Sie auf „Details“, um das ganze Protokoll zu sehen.</translation>
    </message>
    <message>
        <source>%1 of %2, %3/s, %4 left</source>
        <translation>%1 von %2, %3/s, noch %4</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 von %2</translation>
    </message>
    <message>
        <source>Could not start the new updater in &apos;%1&apos;</source>
        <translation>Der neue Updater in „%1“ konnte nicht gestartet werden</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Die aktuelle Client-Version konnte nicht
vom Update-Server abgefragt werden.</translation>
    </message>
    <message>
        <source>Invalid version nr (%1)</source>
        <translation>Ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Update server returned no version</source>
        <translation>Der Update-Server hat keine Version geliefert</translation>
    </message>
    <message>
        <source>Update server returned invalid version nr (%1)</source>
        <translation>Der Update-Server hat eine ungültige Versionsnummer geliefert (%1)</translation>
    </message>
    <message>
        <source>The update server offers version %1, older than the installed version %2; the installation is left as it is.</source>
        <translation>Der Update-Server bietet Version %1 an, älter als die installierte Version %2; die Installation bleibt, wie sie ist.</translation>
    </message>
    <message>
        <source>The version answer is not signed with a key this updater trusts.</source>
        <translation>Die Versionsantwort ist nicht mit einem Schlüssel signiert, dem dieses Update-Programm vertraut.</translation>
    </message>
    <message>
        <source>The version answer carries no issue time or expiry.</source>
        <translation>Die Versionsantwort enthält keinen Ausstellungszeitpunkt und kein Ablaufdatum.</translation>
    </message>
    <message>
        <source>The version answer expired at %1.</source>
        <translation>Die Versionsantwort ist am %1 abgelaufen.</translation>
    </message>
    <message>
        <source>The version answer is issued at %1, more than a day ahead of this computer&apos;s clock.</source>
        <translation>Die Versionsantwort wurde am %1 ausgestellt, mehr als einen Tag nach der Zeit, die die Uhr dieses Computers zeigt.</translation>
    </message>
    <message>
        <source>The version answer issued at %1 is older than the one accepted before (issued at %2).</source>
        <translation>Die am %1 ausgestellte Versionsantwort ist älter als die zuvor angenommene (ausgestellt am %2).</translation>
    </message>
</context>
</TS>
