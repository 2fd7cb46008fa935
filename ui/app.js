'use strict';
// The shell injects one global object; the page takes exactly these two things from it, before anything else.
const invoke = window.__VORNA__.core.invoke;
const listen = window.__VORNA__.event.listen;

// ============================================================================================================
// Texts in five languages. Every text the page shows comes from here (or from the catalogue, through L).
// Each translation keeps the placeholders of its English text.
// ============================================================================================================

const LANG_NAMES = { en: 'English', ru: 'Русский', es: 'Español', fr: 'Français', de: 'Deutsch' };

const T = {
  en: {
    // header, tabs, settings tabs
    home: 'Home', components: 'Add-ons', roomsTab: 'Lobbies', settings: 'Settings',
    setGeneral: 'General', netTab: 'Servers', gnTab: 'Online play', hotkeys: 'Hotkeys',
    // footer, progress, Play, change report
    play: 'Play', install: 'Install Vorna', updating: 'Updating…', running: 'Game is running', cancel: 'Cancel',
    starting: 'Starting the game…',
    guardOff: 'Turned off before the start (add-ons that are off in the launcher, hand-installed copies): {list}.',
    guardLoader: 'A stand-alone tarsel-patches loader (winmm.dll) is still in the game folder: Settings → Clean up.',
    playAfterSync: 'Updating the add-ons first — the game starts by itself after that.',
    checking: 'Checking files… {p}%', netChecking: 'Checking…', netTry: 'Mirror {k}/{n}: {host}…',
    netFail: '{host} is not responding, trying the next one…', downloading: 'Updating {file}',
    meta: 'Downloaded {dl} · reused from disk {re} · from local cache {fc} · mirror {m}',
    done: 'Done: {n} file(s) updated, downloaded {dl}', doneLine: 'Done ✓',
    metaDone: 'Downloaded {dl} · reused from disk {re} · from cache {fc}',
    upToDate: 'Everything is up to date', cancelled: 'Cancelled', connecting: 'Connecting to the update server…',
    offline: 'No connection to the update server — you can still play the installed version.',
    ready: 'Vorna {v} is ready', switching: 'Switching to {name}…',
    statusFail: 'The launcher did not answer ({e}). Trying again…',
    trayOpen: 'Open Vorna Launcher', trayQuit: 'Quit',
    addonChangedN: 'Add-ons changed: {n} - marked below', addonNew: 'new: {name}', addonGone: 'removed: {name}',
    addonChgVer: '{name}: {from} → {to}', addonOpts: '{name}: its settings changed',
    // home view and version picker
    news: 'News', noNews: 'No news yet', newsAll: 'Read all', newsLess: 'Collapse', newsLink: 'Open the link',
    newsRelLauncher: 'Launcher {v}', newsRelPatches: 'Add-ons {v}', evTitle: 'Events', evNow: 'on now',
    evInM: 'in {n} min', evInH: 'in {n} h', noGame: 'Dawn of War II: Retribution not found',
    noGameText: 'Vorna Mod is installed on top of the Steam version of the game.', getGame: 'Get it on Steam',
    browse: 'Browse…', rescan: 'Search again', getSteam: 'Install Steam', versions: 'Versions', archiveH: 'Archive',
    main: 'Main', mainNote: 'the lobbies play this', instant: 'instant', upTo: 'up to {s}', needDl: 'needs a download',
    installedTag: 'installed', notInstalledShort: 'not installed', youPlay: 'You play {name}',
    notMain: '— the lobbies play {name}', switchTo: 'Switch to {name} — download the changes',
    updateNow: 'Update now', allAddons: 'All ›',
    // launcher self-update
    inGameDir: 'The launcher is in the Dawn of War II folder - this can crash the game. Move the launcher folder anywhere else (for example to Documents) and start it from there.',
    launcherNew: 'Vorna Launcher {v} is out', launcherUpdateBtn: 'Update the launcher',
    launcherUpdate: 'New launcher {v} is available — click to download', launcherUpdating: 'Updating the launcher… {p}',
    launcherFail: 'Could not update the launcher: {e}',
    // add-ons
    addonCheck: 'Check add-ons for updates', addonChecking: 'Checking…', addonSame: 'Everything is up to date ({time})',
    addonInfo: 'About: {name}', addonVer: 'Version {v}', addonNext: 'version {v} comes with the next update',
    addonLater: 'takes effect the next time the game starts', addonSettings: 'Settings',
    conflictActive: 'An old hand-installed copy is in the game folder (tarsel-patches) — it will be put aside and the launcher version installed',
    gameRunningAddons: 'The game is running: close it to change add-ons. Updates are installed once it closes.',
    chipNew: 'new', chipUpdated: 'updated', chipOpts: 'settings changed',
    cat_network: 'Network and automatch', cat_interface: 'Interface', cat_gameplay: 'Gameplay',
    cat_experiment: 'Experiments', cat_other: 'Other',
    // settings -> general
    gameFolder: 'Game folder', open: 'Open', language: 'Language', langDefault: 'Default ({name})',
    cache: 'Keep previous versions', cacheNote: 'switching back to them is instant',
    usageTitle: 'Anonymous usage count', usage: 'Count me as a launcher user',
    usageNote: 'Once a day the launcher sends a hash that changes every day, plus its version, OS and the Vorna version. No names, Steam or hardware data; days can\'t be linked to each other.',
    behTitle: 'Chat and window', muteMention: 'No sound when someone mentions me (@name) in the chat',
    closeQuits: 'The close button quits the launcher (instead of hiding it in the tray)',
    lanTitle: 'Local network',
    lanShare: 'Download Vorna from other launchers on the local network and share it with them (faster; every file is checked against the signed version)',
    repairTitle: 'Repair', repair: 'Check & repair files', repairNote: 'checks every file and re-downloads only damaged parts',
    junkTitle: 'Clean up', junk: 'Clean up the junk',
    junkNote: 'removes stray plugins left from old versions and hand-installed packages (tarsel-patches, old copies in Vorna_DLLs), then sets everything up again from your ticks',
    junkAsk: 'Clean up the junk?',
    junkText: 'Everything that is neither Vorna\'s own nor an add-on you have ticked goes to a backup folder: the tarsel-patches package, old copies of add-ons, leftovers from earlier launcher versions. Then the files are checked and the ticked add-ons are put back.',
    junkDo: 'Clean up', junkCancel: 'Cancel', junkDone: 'Cleaned up: {n} files moved to {dir}', junkNone: 'Nothing to clean up',
    unTitle: 'Remove Vorna', unBtn: 'Remove Vorna completely',
    unNote: 'the mod, all add-ons and the launcher\'s files in the game folder; then Steam checks the game and you have clean vanilla',
    unSure: 'Sure? Press again to remove', unDone: 'Vorna removed ({n} files). Steam is checking the game files now',
    // labels of the other views that the skeleton carries
    diagTitle: 'Diagnostics', diagName: 'Your nickname (optional)', sendLogs: 'Send logs',
    sendLogsNote: 'sends the launcher\'s and the game\'s logs to the developers, so they can see what went wrong',
    sendLogsHome: 'Send the logs to the developers', chAll: 'All', chDev: 'Developers',
    mirror: 'Extra mirror (optional)', save: 'Save', mirrors: '{n} mirror(s) configured',
    netTitle: 'Our servers from this computer', netCheck: 'Check again',
    gnTitle: 'Game servers from this computer', gnCheck: 'Check',
    fwdOn: 'Turn on forwarding', fwdLater: 'Not now',
  },
  ru: {
    home: 'Главная', components: 'Дополнения', roomsTab: 'Лобби', settings: 'Настройки',
    setGeneral: 'Общие', netTab: 'Серверы', gnTab: 'Сетевая игра', hotkeys: 'Горячие клавиши',
    play: 'Играть', install: 'Установить Vorna', updating: 'Обновление…', running: 'Игра запущена', cancel: 'Отмена',
    starting: 'Запускаем игру…',
    guardOff: 'Отключено перед запуском (дополнения, выключенные в лаунчере, и копии, поставленные вручную): {list}.',
    guardLoader: 'В папке игры остался отдельный загрузчик tarsel-patches (winmm.dll): Настройки → Очистка.',
    playAfterSync: 'Сначала обновляем дополнения — после этого игра запустится сама.',
    checking: 'Проверка файлов… {p}%', netChecking: 'Проверка…', netTry: 'Зеркало {k}/{n}: {host}…',
    netFail: '{host} не отвечает, пробуем следующее…', downloading: 'Обновляется {file}',
    meta: 'Скачано {dl} · взято с диска {re} · из локального кэша {fc} · зеркало {m}',
    done: 'Готово: обновлено файлов — {n}, скачано {dl}', doneLine: 'Готово ✓',
    metaDone: 'Скачано {dl} · взято с диска {re} · из кэша {fc}',
    upToDate: 'Всё в актуальном состоянии', cancelled: 'Отменено', connecting: 'Подключение к серверу обновлений…',
    offline: 'Нет связи с сервером обновлений — в установленную версию можно играть.',
    ready: 'Vorna {v} готова', switching: 'Переключение на {name}…',
    statusFail: 'Лаунчер не ответил ({e}). Пробуем ещё раз…',
    trayOpen: 'Открыть Vorna Launcher', trayQuit: 'Выход',
    addonChangedN: 'Дополнения изменились: {n} - отмечены ниже', addonNew: 'новое: {name}', addonGone: 'убрано: {name}',
    addonChgVer: '{name}: {from} → {to}', addonOpts: '{name}: изменились настройки',
    news: 'Новости', noNews: 'Новостей пока нет', newsAll: 'Читать всё', newsLess: 'Свернуть', newsLink: 'Открыть ссылку',
    newsRelLauncher: 'Лаунчер {v}', newsRelPatches: 'Дополнения {v}', evTitle: 'События', evNow: 'идёт сейчас',
    evInM: 'через {n} мин', evInH: 'через {n} ч', noGame: 'Dawn of War II: Retribution не найдена',
    noGameText: 'Vorna Mod ставится поверх Steam-версии игры.', getGame: 'Купить в Steam',
    browse: 'Обзор…', rescan: 'Искать снова', getSteam: 'Установить Steam', versions: 'Версии', archiveH: 'Архив',
    main: 'Основная', mainNote: 'на ней играют в лобби', instant: 'мгновенно', upTo: 'до {s}', needDl: 'нужна загрузка',
    installedTag: 'установлена', notInstalledShort: 'не установлена', youPlay: 'Вы играете на {name}',
    notMain: '— в лобби играют на {name}', switchTo: 'Перейти на {name} — скачать изменения',
    updateNow: 'Обновить', allAddons: 'Все ›',
    inGameDir: 'Лаунчер лежит в папке Dawn of War II - из-за этого игра может вылетать. Перенесите папку лаунчера в любое другое место (например, в Документы) и запускайте оттуда.',
    launcherNew: 'Вышел Vorna Launcher {v}', launcherUpdateBtn: 'Обновить лаунчер',
    launcherUpdate: 'Доступен новый лаунчер {v} — нажмите, чтобы скачать', launcherUpdating: 'Обновление лаунчера… {p}',
    launcherFail: 'Не удалось обновить лаунчер: {e}',
    addonCheck: 'Проверить обновления дополнений', addonChecking: 'Проверка…', addonSame: 'Всё актуально ({time})',
    addonInfo: 'О дополнении: {name}', addonVer: 'Версия {v}', addonNext: 'версия {v} придёт со следующим обновлением',
    addonLater: 'вступит в силу при следующем запуске игры', addonSettings: 'Настройки',
    conflictActive: 'В папке игры лежит старая копия, поставленная вручную (tarsel-patches), — она будет убрана в сторону, и установится версия из лаунчера',
    gameRunningAddons: 'Игра запущена: закройте её, чтобы менять дополнения. Обновления установятся, когда она закроется.',
    chipNew: 'новое', chipUpdated: 'обновлено', chipOpts: 'изменены настройки',
    cat_network: 'Сеть и автоматч', cat_interface: 'Интерфейс', cat_gameplay: 'Геймплей',
    cat_experiment: 'Эксперименты', cat_other: 'Прочее',
    gameFolder: 'Папка игры', open: 'Открыть', language: 'Язык', langDefault: 'По умолчанию ({name})',
    cache: 'Хранить прежние версии', cacheNote: 'возврат к ним происходит мгновенно',
    usageTitle: 'Анонимный подсчёт', usage: 'Учитывать меня как пользователя лаунчера',
    usageNote: 'Раз в день лаунчер отправляет хэш, который меняется каждый день, а также свою версию, ОС и версию Vorna. Никаких имён, данных Steam или железа; дни нельзя связать друг с другом.',
    behTitle: 'Чат и окно', muteMention: 'Без звука, когда меня упоминают (@имя) в чате',
    closeQuits: 'Кнопка закрытия завершает лаунчер (а не прячет его в трей)',
    lanTitle: 'Локальная сеть',
    lanShare: 'Скачивать Vorna с других лаунчеров в локальной сети и делиться с ними (быстрее; каждый файл сверяется с подписанной версией)',
    repairTitle: 'Восстановление', repair: 'Проверить и починить файлы', repairNote: 'проверяет каждый файл и докачивает только повреждённые части',
    junkTitle: 'Очистка', junk: 'Убрать мусор',
    junkNote: 'убирает лишние плагины от старых версий и пакетов, поставленных вручную (tarsel-patches, старые копии в Vorna_DLLs), затем заново ставит всё по вашим галочкам',
    junkAsk: 'Убрать мусор?',
    junkText: 'Всё, что не относится к самой Vorna и не является отмеченным вами дополнением, переносится в папку резервной копии: пакет tarsel-patches, старые копии дополнений, остатки прежних версий лаунчера. Затем файлы проверяются, и отмеченные дополнения ставятся обратно.',
    junkDo: 'Очистить', junkCancel: 'Отмена', junkDone: 'Убрано: {n} файлов перенесено в {dir}', junkNone: 'Убирать нечего',
    unTitle: 'Удалить Vorna', unBtn: 'Удалить Vorna полностью',
    unNote: 'мод, все дополнения и файлы лаунчера в папке игры; затем Steam проверит игру, и у вас будет чистая оригинальная версия',
    unSure: 'Точно? Нажмите ещё раз для удаления', unDone: 'Vorna удалена ({n} файлов). Steam сейчас проверяет файлы игры',
    diagTitle: 'Диагностика', diagName: 'Ваш ник (необязательно)', sendLogs: 'Отправить логи',
    sendLogsNote: 'отправляет логи лаунчера и игры разработчикам, чтобы они увидели, что пошло не так',
    sendLogsHome: 'Отправить логи разработчикам', chAll: 'Все', chDev: 'Разработчики',
    mirror: 'Дополнительное зеркало (необязательно)', save: 'Сохранить', mirrors: 'Настроено зеркал: {n}',
    netTitle: 'Наши серверы с этого компьютера', netCheck: 'Проверить снова',
    gnTitle: 'Игровые серверы с этого компьютера', gnCheck: 'Проверить',
    fwdOn: 'Включить пересылку', fwdLater: 'Не сейчас',
  },
  es: {
    home: 'Inicio', components: 'Complementos', roomsTab: 'Salas', settings: 'Ajustes',
    setGeneral: 'General', netTab: 'Servidores', gnTab: 'Juego en línea', hotkeys: 'Atajos',
    play: 'Jugar', install: 'Instalar Vorna', updating: 'Actualizando…', running: 'El juego está abierto', cancel: 'Cancelar',
    starting: 'Iniciando el juego…',
    guardOff: 'Desactivados antes del inicio (complementos apagados en el launcher, copias instaladas a mano): {list}.',
    guardLoader: 'Sigue en la carpeta del juego un cargador independiente de tarsel-patches (winmm.dll): Ajustes → Limpiar.',
    playAfterSync: 'Primero se actualizan los complementos — después el juego se inicia solo.',
    checking: 'Comprobando archivos… {p}%', netChecking: 'Comprobando…', downloading: 'Actualizando {file}',
    meta: 'Descargado {dl} · reutilizado del disco {re} · de la caché local {fc} · espejo {m}',
    done: 'Listo: {n} archivo(s) actualizado(s), descargado {dl}',
    upToDate: 'Todo está al día', cancelled: 'Cancelado', connecting: 'Conectando con el servidor de actualizaciones…',
    offline: 'Sin conexión con el servidor de actualizaciones — aún puedes jugar la versión instalada.',
    ready: 'Vorna {v} está lista', switching: 'Cambiando a {name}…',
    statusFail: 'El launcher no respondió ({e}). Reintentando…',
    trayOpen: 'Abrir Vorna Launcher', trayQuit: 'Salir',
    addonChangedN: 'Complementos cambiados: {n} - marcados abajo', addonNew: 'nuevo: {name}', addonGone: 'retirado: {name}',
    addonChgVer: '{name}: {from} → {to}', addonOpts: '{name}: cambiaron sus ajustes',
    news: 'Noticias', noNews: 'Aún no hay noticias', newsAll: 'Leer todo', newsLess: 'Contraer', newsLink: 'Abrir el enlace',
    newsRelLauncher: 'Launcher {v}', newsRelPatches: 'Complementos {v}', evTitle: 'Eventos', evNow: 'en curso',
    evInM: 'en {n} min', evInH: 'en {n} h', noGame: 'No se encontró Dawn of War II: Retribution',
    noGameText: 'Vorna Mod se instala sobre la versión de Steam del juego.', getGame: 'Conseguir en Steam',
    browse: 'Examinar…', rescan: 'Buscar de nuevo', getSteam: 'Instalar Steam', versions: 'Versiones', archiveH: 'Archivo',
    main: 'Principal', mainNote: 'la que se juega en las salas', instant: 'al instante', upTo: 'hasta {s}', needDl: 'requiere descarga',
    installedTag: 'instalada', notInstalledShort: 'no instalada', youPlay: 'Juegas {name}',
    notMain: '— en las salas se juega {name}', switchTo: 'Cambiar a {name} — descargar los cambios',
    updateNow: 'Actualizar ahora', allAddons: 'Todos ›',
    inGameDir: 'El launcher está en la carpeta de Dawn of War II - esto puede hacer que el juego falle. Mueve la carpeta del launcher a cualquier otro sitio (por ejemplo, a Documentos) e inícialo desde allí.',
    launcherNew: 'Ya está aquí Vorna Launcher {v}', launcherUpdateBtn: 'Actualizar el launcher',
    launcherUpdate: 'Hay un launcher nuevo {v} — haz clic para descargarlo', launcherUpdating: 'Actualizando el launcher… {p}',
    launcherFail: 'No se pudo actualizar el launcher: {e}',
    addonCheck: 'Buscar actualizaciones de complementos', addonChecking: 'Comprobando…', addonSame: 'Todo está al día ({time})',
    addonInfo: 'Acerca de: {name}', addonVer: 'Versión {v}', addonNext: 'la versión {v} llega con la próxima actualización',
    addonLater: 'se aplica la próxima vez que se inicie el juego', addonSettings: 'Ajustes',
    conflictActive: 'Hay una copia antigua instalada a mano en la carpeta del juego (tarsel-patches) — se apartará y se instalará la versión del launcher',
    gameRunningAddons: 'El juego está abierto: ciérralo para cambiar complementos. Las actualizaciones se instalan cuando se cierre.',
    chipNew: 'nuevo', chipUpdated: 'actualizado', chipOpts: 'ajustes cambiados',
    cat_network: 'Red y emparejamiento', cat_interface: 'Interfaz', cat_gameplay: 'Jugabilidad',
    cat_experiment: 'Experimentos', cat_other: 'Otros',
    gameFolder: 'Carpeta del juego', open: 'Abrir', language: 'Idioma', langDefault: 'Predeterminado ({name})',
    cache: 'Conservar versiones anteriores', cacheNote: 'volver a ellas es instantáneo',
    usageTitle: 'Recuento anónimo de uso', usage: 'Contarme como usuario del launcher',
    usageNote: 'Una vez al día el launcher envía un hash que cambia cada día, junto con su versión, el sistema y la versión de Vorna. Sin nombres, ni datos de Steam o del equipo; los días no se pueden relacionar entre sí.',
    behTitle: 'Chat y ventana', muteMention: 'Sin sonido cuando alguien me menciona (@nombre) en el chat',
    closeQuits: 'El botón de cerrar sale del launcher (en lugar de ocultarlo en la bandeja)',
    lanTitle: 'Red local',
    lanShare: 'Descargar Vorna de otros launchers de la red local y compartirla con ellos (más rápido; cada archivo se comprueba con la versión firmada)',
    repairTitle: 'Reparar', repair: 'Comprobar y reparar archivos', repairNote: 'comprueba cada archivo y vuelve a descargar solo las partes dañadas',
    junkTitle: 'Limpiar', junk: 'Limpiar la basura',
    junkNote: 'quita plugins sueltos de versiones antiguas y paquetes instalados a mano (tarsel-patches, copias antiguas en Vorna_DLLs) y luego lo vuelve a preparar todo según tus marcas',
    junkAsk: '¿Limpiar la basura?',
    junkText: 'Todo lo que no es de Vorna ni un complemento que hayas marcado va a una carpeta de copia de seguridad: el paquete tarsel-patches, copias antiguas de complementos, restos de versiones anteriores del launcher. Después se comprueban los archivos y se vuelven a poner los complementos marcados.',
    junkDo: 'Limpiar', junkCancel: 'Cancelar', junkDone: 'Limpio: {n} archivos movidos a {dir}', junkNone: 'No hay nada que limpiar',
    unTitle: 'Quitar Vorna', unBtn: 'Quitar Vorna por completo',
    unNote: 'el mod, todos los complementos y los archivos del launcher en la carpeta del juego; después Steam comprueba el juego y te queda la versión original limpia',
    unSure: '¿Seguro? Pulsa otra vez para quitarlo', unDone: 'Vorna quitada ({n} archivos). Steam está comprobando ahora los archivos del juego',
    diagTitle: 'Diagnóstico', diagName: 'Tu apodo (opcional)', sendLogs: 'Enviar registros',
    sendLogsNote: 'envía los registros del launcher y del juego a los desarrolladores para que vean qué falló',
    sendLogsHome: 'Enviar los registros a los desarrolladores', chAll: 'Todos', chDev: 'Desarrolladores',
    mirror: 'Espejo adicional (opcional)', save: 'Guardar', mirrors: '{n} espejo(s) configurado(s)',
    netTitle: 'Nuestros servidores desde este equipo', netCheck: 'Comprobar de nuevo',
    gnTitle: 'Servidores de juego desde este equipo', gnCheck: 'Comprobar',
    fwdOn: 'Activar el reenvío', fwdLater: 'Ahora no',
  },
  fr: {
    home: 'Accueil', components: 'Extensions', roomsTab: 'Salons', settings: 'Paramètres',
    setGeneral: 'Général', netTab: 'Serveurs', gnTab: 'Jeu en ligne', hotkeys: 'Raccourcis',
    play: 'Jouer', install: 'Installer Vorna', updating: 'Mise à jour…', running: 'Le jeu est lancé', cancel: 'Annuler',
    starting: 'Lancement du jeu…',
    guardOff: 'Désactivés avant le lancement (extensions désactivées dans le lanceur, copies installées à la main) : {list}.',
    guardLoader: 'Un chargeur tarsel-patches autonome (winmm.dll) se trouve encore dans le dossier du jeu : Paramètres → Nettoyer.',
    playAfterSync: 'Mise à jour des extensions d\'abord — le jeu se lance tout seul ensuite.',
    checking: 'Vérification des fichiers… {p}%', netChecking: 'Vérification…', downloading: 'Mise à jour de {file}',
    meta: 'Téléchargé {dl} · repris du disque {re} · du cache local {fc} · miroir {m}',
    done: 'Terminé : {n} fichier(s) mis à jour, {dl} téléchargés',
    upToDate: 'Tout est à jour', cancelled: 'Annulé', connecting: 'Connexion au serveur de mises à jour…',
    offline: 'Pas de connexion au serveur de mises à jour — vous pouvez toujours jouer à la version installée.',
    ready: 'Vorna {v} est prête', switching: 'Passage à {name}…',
    statusFail: 'Le lanceur n\'a pas répondu ({e}). Nouvel essai…',
    trayOpen: 'Ouvrir Vorna Launcher', trayQuit: 'Quitter',
    addonChangedN: 'Extensions modifiées : {n} - signalées ci-dessous', addonNew: 'nouvelle : {name}', addonGone: 'retirée : {name}',
    addonChgVer: '{name} : {from} → {to}', addonOpts: '{name} : ses réglages ont changé',
    news: 'Actualités', noNews: 'Pas encore d\'actualités', newsAll: 'Tout lire', newsLess: 'Réduire', newsLink: 'Ouvrir le lien',
    newsRelLauncher: 'Lanceur {v}', newsRelPatches: 'Extensions {v}', evTitle: 'Événements', evNow: 'en cours',
    evInM: 'dans {n} min', evInH: 'dans {n} h', noGame: 'Dawn of War II: Retribution introuvable',
    noGameText: 'Vorna Mod s\'installe par-dessus la version Steam du jeu.', getGame: 'L\'obtenir sur Steam',
    browse: 'Parcourir…', rescan: 'Chercher à nouveau', getSteam: 'Installer Steam', versions: 'Versions', archiveH: 'Archives',
    main: 'Principale', mainNote: 'celle des salons', instant: 'immédiat', upTo: 'jusqu\'à {s}', needDl: 'téléchargement nécessaire',
    installedTag: 'installée', notInstalledShort: 'non installée', youPlay: 'Vous jouez à {name}',
    notMain: '— les salons jouent à {name}', switchTo: 'Passer à {name} — télécharger les changements',
    updateNow: 'Mettre à jour', allAddons: 'Toutes ›',
    inGameDir: 'Le lanceur se trouve dans le dossier de Dawn of War II - cela peut faire planter le jeu. Déplacez le dossier du lanceur ailleurs (par exemple dans Documents) et lancez-le depuis là.',
    launcherNew: 'Vorna Launcher {v} est sorti', launcherUpdateBtn: 'Mettre à jour le lanceur',
    launcherUpdate: 'Nouveau lanceur {v} disponible — cliquez pour le télécharger', launcherUpdating: 'Mise à jour du lanceur… {p}',
    launcherFail: 'Impossible de mettre à jour le lanceur : {e}',
    addonCheck: 'Rechercher des mises à jour des extensions', addonChecking: 'Vérification…', addonSame: 'Tout est à jour ({time})',
    addonInfo: 'À propos : {name}', addonVer: 'Version {v}', addonNext: 'la version {v} arrive avec la prochaine mise à jour',
    addonLater: 'prend effet au prochain lancement du jeu', addonSettings: 'Réglages',
    conflictActive: 'Une ancienne copie installée à la main se trouve dans le dossier du jeu (tarsel-patches) — elle sera mise de côté et la version du lanceur installée',
    gameRunningAddons: 'Le jeu est lancé : fermez-le pour changer les extensions. Les mises à jour s\'installent une fois qu\'il est fermé.',
    chipNew: 'nouvelle', chipUpdated: 'mise à jour', chipOpts: 'réglages modifiés',
    cat_network: 'Réseau et matchmaking', cat_interface: 'Interface', cat_gameplay: 'Jouabilité',
    cat_experiment: 'Expériences', cat_other: 'Autres',
    gameFolder: 'Dossier du jeu', open: 'Ouvrir', language: 'Langue', langDefault: 'Par défaut ({name})',
    cache: 'Garder les versions précédentes', cacheNote: 'y revenir est immédiat',
    usageTitle: 'Comptage anonyme', usage: 'Me compter comme utilisateur du lanceur',
    usageNote: 'Une fois par jour, le lanceur envoie une empreinte qui change chaque jour, avec sa version, le système et la version de Vorna. Ni nom, ni données Steam ou matérielles ; les jours ne peuvent pas être reliés entre eux.',
    behTitle: 'Chat et fenêtre', muteMention: 'Pas de son quand quelqu\'un me mentionne (@nom) dans le chat',
    closeQuits: 'Le bouton de fermeture quitte le lanceur (au lieu de le cacher dans la zone de notification)',
    lanTitle: 'Réseau local',
    lanShare: 'Télécharger Vorna depuis les autres lanceurs du réseau local et la partager avec eux (plus rapide ; chaque fichier est vérifié contre la version signée)',
    repairTitle: 'Réparer', repair: 'Vérifier et réparer les fichiers', repairNote: 'vérifie chaque fichier et ne retélécharge que les parties abîmées',
    junkTitle: 'Nettoyer', junk: 'Nettoyer les restes',
    junkNote: 'retire les plugins égarés des anciennes versions et des paquets installés à la main (tarsel-patches, anciennes copies dans Vorna_DLLs), puis réinstalle tout selon vos cases cochées',
    junkAsk: 'Nettoyer les restes ?',
    junkText: 'Tout ce qui n\'appartient pas à Vorna et n\'est pas une extension que vous avez cochée part dans un dossier de sauvegarde : le paquet tarsel-patches, les anciennes copies d\'extensions, les restes des versions précédentes du lanceur. Ensuite les fichiers sont vérifiés et les extensions cochées sont remises en place.',
    junkDo: 'Nettoyer', junkCancel: 'Annuler', junkDone: 'Nettoyé : {n} fichiers déplacés vers {dir}', junkNone: 'Rien à nettoyer',
    unTitle: 'Supprimer Vorna', unBtn: 'Supprimer complètement Vorna',
    unNote: 'le mod, toutes les extensions et les fichiers du lanceur dans le dossier du jeu ; ensuite Steam vérifie le jeu et vous retrouvez la version d\'origine',
    unSure: 'Sûr ? Appuyez encore pour supprimer', unDone: 'Vorna supprimée ({n} fichiers). Steam vérifie maintenant les fichiers du jeu',
    diagTitle: 'Diagnostic', diagName: 'Votre pseudo (facultatif)', sendLogs: 'Envoyer les journaux',
    sendLogsNote: 'envoie les journaux du lanceur et du jeu aux développeurs pour qu\'ils voient ce qui n\'a pas marché',
    sendLogsHome: 'Envoyer les journaux aux développeurs', chAll: 'Tous', chDev: 'Développeurs',
    mirror: 'Miroir supplémentaire (facultatif)', save: 'Enregistrer', mirrors: '{n} miroir(s) configuré(s)',
    netTitle: 'Nos serveurs depuis cet ordinateur', netCheck: 'Vérifier à nouveau',
    gnTitle: 'Serveurs de jeu depuis cet ordinateur', gnCheck: 'Vérifier',
    fwdOn: 'Activer le relais', fwdLater: 'Pas maintenant',
  },
  de: {
    home: 'Start', components: 'Add-ons', roomsTab: 'Lobbys', settings: 'Einstellungen',
    setGeneral: 'Allgemein', netTab: 'Server', gnTab: 'Online-Spiel', hotkeys: 'Tastenkürzel',
    play: 'Spielen', install: 'Vorna installieren', updating: 'Wird aktualisiert…', running: 'Das Spiel läuft', cancel: 'Abbrechen',
    starting: 'Spiel wird gestartet…',
    guardOff: 'Vor dem Start abgeschaltet (im Launcher ausgeschaltete Add-ons, von Hand installierte Kopien): {list}.',
    guardLoader: 'Ein eigenständiger tarsel-patches-Lader (winmm.dll) liegt noch im Spielordner: Einstellungen → Aufräumen.',
    playAfterSync: 'Zuerst werden die Add-ons aktualisiert — danach startet das Spiel von selbst.',
    checking: 'Dateien werden geprüft… {p}%', netChecking: 'Wird geprüft…', downloading: 'Aktualisiere {file}',
    meta: 'Heruntergeladen {dl} · von der Festplatte wiederverwendet {re} · aus dem lokalen Cache {fc} · Spiegel {m}',
    done: 'Fertig: {n} Datei(en) aktualisiert, {dl} heruntergeladen',
    upToDate: 'Alles ist aktuell', cancelled: 'Abgebrochen', connecting: 'Verbindung zum Update-Server…',
    offline: 'Keine Verbindung zum Update-Server — die installierte Version ist weiterhin spielbar.',
    ready: 'Vorna {v} ist bereit', switching: 'Wechsel zu {name}…',
    statusFail: 'Der Launcher hat nicht geantwortet ({e}). Neuer Versuch…',
    trayOpen: 'Vorna Launcher öffnen', trayQuit: 'Beenden',
    addonChangedN: 'Add-ons geändert: {n} - unten markiert', addonNew: 'neu: {name}', addonGone: 'entfernt: {name}',
    addonChgVer: '{name}: {from} → {to}', addonOpts: '{name}: Einstellungen geändert',
    news: 'Neuigkeiten', noNews: 'Noch keine Neuigkeiten', newsAll: 'Alles lesen', newsLess: 'Einklappen', newsLink: 'Link öffnen',
    newsRelLauncher: 'Launcher {v}', newsRelPatches: 'Add-ons {v}', evTitle: 'Events', evNow: 'läuft jetzt',
    evInM: 'in {n} Min.', evInH: 'in {n} Std.', noGame: 'Dawn of War II: Retribution nicht gefunden',
    noGameText: 'Vorna Mod wird auf die Steam-Version des Spiels installiert.', getGame: 'Bei Steam holen',
    browse: 'Durchsuchen…', rescan: 'Erneut suchen', getSteam: 'Steam installieren', versions: 'Versionen', archiveH: 'Archiv',
    main: 'Haupt', mainNote: 'wird in den Lobbys gespielt', instant: 'sofort', upTo: 'bis zu {s}', needDl: 'Download nötig',
    installedTag: 'installiert', notInstalledShort: 'nicht installiert', youPlay: 'Du spielst {name}',
    notMain: '— in den Lobbys wird {name} gespielt', switchTo: 'Zu {name} wechseln — Änderungen herunterladen',
    updateNow: 'Jetzt aktualisieren', allAddons: 'Alle ›',
    inGameDir: 'Der Launcher liegt im Ordner von Dawn of War II - das kann das Spiel abstürzen lassen. Verschiebe den Launcher-Ordner an einen anderen Ort (zum Beispiel in Dokumente) und starte ihn von dort.',
    launcherNew: 'Vorna Launcher {v} ist da', launcherUpdateBtn: 'Launcher aktualisieren',
    launcherUpdate: 'Neuer Launcher {v} verfügbar — zum Herunterladen klicken', launcherUpdating: 'Launcher wird aktualisiert… {p}',
    launcherFail: 'Der Launcher konnte nicht aktualisiert werden: {e}',
    addonCheck: 'Add-ons auf Updates prüfen', addonChecking: 'Wird geprüft…', addonSame: 'Alles ist aktuell ({time})',
    addonInfo: 'Über: {name}', addonVer: 'Version {v}', addonNext: 'Version {v} kommt mit dem nächsten Update',
    addonLater: 'wirkt beim nächsten Spielstart', addonSettings: 'Einstellungen',
    conflictActive: 'Im Spielordner liegt eine alte, von Hand installierte Kopie (tarsel-patches) — sie wird beiseitegelegt und die Launcher-Version installiert',
    gameRunningAddons: 'Das Spiel läuft: schließe es, um Add-ons zu ändern. Updates werden installiert, sobald es geschlossen ist.',
    chipNew: 'neu', chipUpdated: 'aktualisiert', chipOpts: 'Einstellungen geändert',
    cat_network: 'Netzwerk und Automatch', cat_interface: 'Oberfläche', cat_gameplay: 'Spielablauf',
    cat_experiment: 'Experimente', cat_other: 'Sonstiges',
    gameFolder: 'Spielordner', open: 'Öffnen', language: 'Sprache', langDefault: 'Standard ({name})',
    cache: 'Frühere Versionen behalten', cacheNote: 'der Wechsel zurück geht sofort',
    usageTitle: 'Anonyme Nutzungszählung', usage: 'Mich als Launcher-Nutzer mitzählen',
    usageNote: 'Einmal am Tag sendet der Launcher einen Hash, der sich täglich ändert, dazu seine Version, das Betriebssystem und die Vorna-Version. Keine Namen, keine Steam- oder Hardwaredaten; die Tage lassen sich nicht miteinander verknüpfen.',
    behTitle: 'Chat und Fenster', muteMention: 'Kein Ton, wenn mich jemand im Chat erwähnt (@Name)',
    closeQuits: 'Die Schließen-Schaltfläche beendet den Launcher (statt ihn im Infobereich zu verstecken)',
    lanTitle: 'Lokales Netzwerk',
    lanShare: 'Vorna von anderen Launchern im lokalen Netzwerk laden und mit ihnen teilen (schneller; jede Datei wird gegen die signierte Version geprüft)',
    repairTitle: 'Reparieren', repair: 'Dateien prüfen und reparieren', repairNote: 'prüft jede Datei und lädt nur beschädigte Teile neu',
    junkTitle: 'Aufräumen', junk: 'Überreste aufräumen',
    junkNote: 'entfernt verirrte Plugins alter Versionen und von Hand installierter Pakete (tarsel-patches, alte Kopien in Vorna_DLLs) und richtet dann alles nach deinen Häkchen neu ein',
    junkAsk: 'Überreste aufräumen?',
    junkText: 'Alles, was weder zu Vorna gehört noch ein von dir angehaktes Add-on ist, kommt in einen Sicherungsordner: das Paket tarsel-patches, alte Kopien von Add-ons, Reste früherer Launcher-Versionen. Danach werden die Dateien geprüft und die angehakten Add-ons wieder eingesetzt.',
    junkDo: 'Aufräumen', junkCancel: 'Abbrechen', junkDone: 'Aufgeräumt: {n} Dateien nach {dir} verschoben', junkNone: 'Nichts aufzuräumen',
    unTitle: 'Vorna entfernen', unBtn: 'Vorna vollständig entfernen',
    unNote: 'den Mod, alle Add-ons und die Dateien des Launchers im Spielordner; danach prüft Steam das Spiel und du hast wieder das reine Original',
    unSure: 'Sicher? Zum Entfernen noch einmal drücken', unDone: 'Vorna entfernt ({n} Dateien). Steam prüft jetzt die Spieldateien',
    diagTitle: 'Diagnose', diagName: 'Dein Nickname (optional)', sendLogs: 'Logs senden',
    sendLogsNote: 'sendet die Logs des Launchers und des Spiels an die Entwickler, damit sie sehen, was schiefging',
    sendLogsHome: 'Logs an die Entwickler senden', chAll: 'Alle', chDev: 'Entwickler',
    mirror: 'Zusätzlicher Spiegel (optional)', save: 'Speichern', mirrors: '{n} Spiegel eingerichtet',
    netTitle: 'Unsere Server von diesem Computer aus', netCheck: 'Erneut prüfen',
    gnTitle: 'Spielserver von diesem Computer aus', gnCheck: 'Prüfen',
    fwdOn: 'Weiterleitung einschalten', fwdLater: 'Nicht jetzt',
  },
};

// The language in force: set at the start of every drawing.
let lang = 'en';

// A text by key in the language in force, else English, else the key; then {word} placeholders filled.
function t(key, vals) {
  const own = T[lang] && T[lang][key];
  const s = own || T.en[key] || key;
  return s.replace(/\{(\w+)\}/g, (_, w) => (vals && vals[w] != null ? String(vals[w]) : ''));
}

// A catalogue text: null, a string, or an object from language code to string.
function L(x) {
  if (x == null) return '';
  if (typeof x === 'string') return x;
  if (typeof x !== 'object') return '';
  const ok = (v) => typeof v === 'string' && v !== '';
  if (ok(x[lang])) return x[lang];
  if (ok(x.en)) return x.en;
  for (const k of Object.keys(x)) if (ok(x[k])) return x[k];
  return '';
}

// The system's language when it is one of the page's five, else English.
function sysLang() {
  let list = navigator.languages;
  if (!list || !list.length) list = navigator.language ? [navigator.language] : ['en'];
  for (const l of list) {
    const c = String(l || '').slice(0, 2).toLowerCase();
    if (Object.prototype.hasOwnProperty.call(LANG_NAMES, c)) return c;
  }
  return 'en';
}

// ============================================================================================================
// Page helpers, shared by every view.
// ============================================================================================================

const $ = (id) => document.getElementById(id);

function esc(v) {
  if (v == null) return '';
  return String(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// A command's refusal arrives as its error text; show it unchanged.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

let toastTimer = null;
function toast(msg, err) {
  const el = $('toast');
  el.textContent = msg == null ? '' : String(msg);
  el.className = err ? 'toast err' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), 4500);
}

function open(url) {
  if (!url) return;
  invoke('open_url', { url: String(url) }).catch((e) => toast(errText(e), true));
}

// A URL that goes into CSS url('...') is percent-encoded, so that no quote, bracket or space can end it early.
function cssUrl(url) {
  return String(url).replace(/['"()\\<>&\s\x00-\x1f\x7f]/g, (c) => {
    const n = c.charCodeAt(0);
    return n < 0x100 ? '%' + n.toString(16).toUpperCase().padStart(2, '0') : encodeURIComponent(c);
  });
}

function avatar(url, cls) {
  const c = 'av' + (cls ? ' ' + esc(cls) : '');
  if (!url) return `<i class="${c}"></i>`;
  return `<i class="${c}" style="--av:url('${cssUrl(url)}')"></i>`;
}

function mb(n) {
  n = Number(n) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(2) + ' GB';
  return (n / 1e6).toFixed(n < 1e7 ? 2 : 1) + ' MB';
}

function mbps(bps) {
  if (bps >= 1e6) return (bps / 1e6).toFixed(1) + ' MB/s';
  return Math.max(1, Math.round(bps / 1000)) + ' KB/s';
}

function winPath(p) {
  return p == null ? '' : String(p).split('\\\\?\\').join('');
}

function day(s) {
  const text = s == null ? '' : String(s);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (!m) return text;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12, 0, 0);
  if (isNaN(d.getTime()) || d.getDate() !== Number(m[3])) return text;
  const opts = { day: 'numeric', month: 'long' };
  if (d.getFullYear() !== new Date().getFullYear()) opts.year = 'numeric';
  try { return d.toLocaleDateString(lang, opts); } catch { return text; }
}

// ============================================================================================================
// Page state. The page keeps no system state of its own: S is the last status snapshot, drawn whole.
// ============================================================================================================

let S = null;
let LU = null;
let trayLang = '';
let netActive = false;
let dlPrev = null;
let speedEMA = 0;
let playAfterSync = false;
const COMP_CHG = {};
// Set by the Relic check of the Servers view; read by the game_running reaction.
let FWD = null;

const cfgOf = () => (S && S.config) || {};
const channelsOf = (cfg) => (Array.isArray(cfg.channels) ? cfg.channels : []);
const listOf = (v) => (Array.isArray(v) ? v : []);

// The installed channel: same version and id, else the first with that version.
function installedChannel(cfg) {
  if (!S || !S.installed_version) return null;
  const chs = channelsOf(cfg);
  return chs.find((c) => c && c.version === S.installed_version && c.id === S.installed_channel) ||
    chs.find((c) => c && c.version === S.installed_version) || null;
}

function channelOf(id) {
  return channelsOf(cfgOf()).find((c) => c && c.id === id) || null;
}

// ============================================================================================================
// Hooks of the other views. Each view's own code fills these in; the core calls them from render() and the
// start-up. They are drawn from S and must not throw.
// ============================================================================================================

// Header banners.
function renderLauncherBanner() { $('launcherBanner').classList.add('hidden'); }
function renderFwdBanner() {}
// Home view.
function renderAnnouncements() {}
function renderNews() {}
function renderEvents() {}
function eventsLoad() {}
function renderFootLinks() {}
function renderSetup() { $('setup').classList.toggle('hidden', !S || S.game_found !== false); }
function renderVerPicker() {}
function renderUpdateOffer() { $('updBox').classList.add('hidden'); }
// Add-on rows of the home panel and the Add-ons view.
function renderComps() {}
// Settings views.
function renderNet() {}
function renderGameNet() {}
function renderMaintenance() {
  const lock = !S || S.busy || S.game_running || !S.installed_version;
  $('repair').disabled = !!lock;
  $('junk').disabled = !!lock;
}
// Online block, chat, launcher self-update, Relic check.
function onRender() {}
function chHello() {}
function launcherCheck() {}
function onLauncherProgress() {}
function relicProbe() {}

// ============================================================================================================
// render(): the whole window from S.
// ============================================================================================================

function render() {
  if (!S) return;
  lang = S.lang ? S.lang : sysLang();
  if (!T[lang]) lang = 'en';
  document.documentElement.lang = lang;
  syncTrayLabels();
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  renderFwdBanner();
  for (const el of document.querySelectorAll('[data-tp]')) el.placeholder = t(el.dataset.tp);
  for (const el of document.querySelectorAll('[data-ta]')) {
    el.title = t(el.dataset.ta);
    el.setAttribute('aria-label', t(el.dataset.ta));
  }
  const cfg = cfgOf();
  renderLauncherBanner();
  renderAnnouncements();
  renderNews();
  renderEvents();
  renderFootLinks();
  renderSetup();
  renderVerPicker();
  renderComps();
  renderPlay();
  renderUpdateOffer();
  if (!S.busy && !(LU && LU.installing)) renderStatusLine(cfg);
  renderSettings();
  renderNet();
  renderGameNet();
  renderMaintenance();
  $('about').textContent = 'Vorna Launcher ' + (S.launcher_version || '') + ' · ' + (S.os || '');
  $('hdrVer').textContent = S.launcher_version ? 'v' + S.launcher_version : '';
  onRender();
}

function renderPlay() {
  $('cancel').classList.toggle('hidden', !S.busy);
  const play = $('play');
  let key = 'play';
  let install = false;
  let enabled = true;
  if (S.busy) { key = 'updating'; install = true; enabled = false; }
  else if (S.game_running) { key = 'running'; enabled = false; }
  else if (!S.game_found) { enabled = false; }
  else if (!S.installed_version) { key = 'install'; install = true; enabled = !!S.config_loaded; }
  play.textContent = t(key);
  play.classList.toggle('install', install);
  play.disabled = !enabled;
}

function renderStatusLine(cfg) {
  const text = $('statusText');
  const meta = $('statusMeta');
  $('bar').classList.add('hidden');
  let s = '';
  if (S.last_error && !S.config_loaded) s = t('offline');
  else if (S.last_error) s = winPath(S.last_error);
  else if (S.installed_version) {
    const ch = installedChannel(cfg);
    const name = ch ? L(ch.name).replace(/^vorna\s*/i, '') : '';
    s = t('ready', { v: name || S.installed_version });
  } else if (!S.config_loaded) s = t('connecting');
  text.textContent = s;
  text.classList.toggle('err', !!S.last_error && !!S.config_loaded);
  const launch = cfg.launch && typeof cfg.launch === 'object' ? cfg.launch[S.os] : null;
  const hint = launch && typeof launch === 'object' ? L(launch.hint) : '';
  if (!S.last_error && S.installed_version && !hint) {
    text.textContent = '';
    meta.textContent = '';
    return;
  }
  meta.textContent = [hint, winPath(S.game_dir)].filter(Boolean).join(' · ');
}

// Settings -> General fields (and the extra-mirror field of the Servers panel).
function renderSettings() {
  $('gameDir').textContent = S.game_dir ? winPath(S.game_dir) : '—';
  const langSel = $('lang');
  langSel.options[0].textContent = t('langDefault', { name: LANG_NAMES[sysLang()] });
  langSel.value = S.lang && LANG_NAMES[S.lang] ? S.lang : '';
  if (S.lang && !LANG_NAMES[S.lang]) langSel.selectedIndex = -1;
  const cache = $('cache');
  cache.value = String(S.cache_mb);
  if (cache.value !== String(S.cache_mb)) cache.selectedIndex = -1;
  $('usage').checked = S.usage_stats !== false;
  $('lanShare').checked = S.lan_share !== false;
  $('muteMention').checked = S.mute_mention === true;
  $('closeQuits').checked = S.close_quits === true;
  // A redraw must not wipe what the player is typing into the mirror field.
  const mirror = $('mirror');
  if (document.activeElement !== mirror) mirror.value = S.extra_mirror || '';
  $('mirrorInfo').textContent = t('mirrors', { n: S.mirror_count ?? 0 });
}

// ============================================================================================================
// Status and catalogue reads, with the add-on change report.
// ============================================================================================================

async function reload() {
  S = await invoke('get_status', {});
  render();
  return S;
}

async function refresh() {
  const before = S && S.config ? compSnap(S.config) : null;
  try {
    S = await invoke('refresh', {});
  } catch (e) {
    toast(errText(e), true);
    return null;
  }
  const after = S && S.config ? compSnap(S.config) : null;
  const changes = before && after ? compDiff(before, after) : [];
  for (const c of changes) if (c.k !== 'gone') COMP_CHG[c.id] = c.k;
  render();
  if (changes.length) {
    let msg = t('addonChangedN', { n: changes.length });
    const gone = changes.filter((c) => c.k === 'gone');
    if (gone.length) msg += ' · ' + gone.map((c) => c.text).join('; ');
    $('addonCheckNote').textContent = msg;
    toast(msg, false);
  }
  if (S && S.installed_version && !S.busy && !S.game_running && compsNeedSync()) {
    try {
      await invoke('start_update', { repair: false, componentsOnly: true });
      S.busy = true;
      render();
    } catch { /* the next refresh tries again */ }
  }
  return changes;
}

// The version text without a leading name part: pikendrell-0.10.1 -> 0.10.1.
function verNum(v) {
  return String(v ?? '').replace(/^[A-Za-z_]+-(?=\d)/, '');
}

function compOpts(c) {
  const s = listOf(c.settings);
  return s.length ? s : listOf(c.options);
}

function compSnap(cfg) {
  const snap = new Map();
  for (const c of listOf(cfg.components)) {
    if (!c || typeof c.id !== 'string') continue;
    const o = compOpts(c).map((op) => String(op && op.id) + ':' +
      listOf(op && op.choices).map((ch) => String(ch && ch.value)).join('/')).join(',');
    snap.set(c.id, { v: c.version, n: L(c.name) || c.id, o });
  }
  return snap;
}

function compDiff(a, b) {
  const out = [];
  for (const [id, nb] of b) {
    const na = a.get(id);
    if (!na) out.push({ id, k: 'new', text: t('addonNew', { name: nb.n }) });
    else if (na.v !== nb.v) out.push({ id, k: 'ver', text: t('addonChgVer', { name: nb.n, from: verNum(na.v), to: verNum(nb.v) }) });
    else if (na.o !== nb.o) out.push({ id, k: 'opts', text: t('addonOpts', { name: nb.n }) });
  }
  for (const [id, na] of a) if (!b.has(id)) out.push({ id, k: 'gone', text: t('addonGone', { name: na.n }) });
  return out;
}

function compsNeedSync() {
  if (!S) return false;
  if (listOf(S.old_copies).length) return true;
  return listOf(S.components).some((c) => {
    if (!c) return false;
    const inst = !!c.installed;
    if (listOf(c.conflicts).length) return true;
    if (c.enabled && !inst) return true;
    if (inst && !c.enabled) return true;
    return !!(c.enabled && c.latest && c.installed && c.latest !== c.installed);
  });
}

// ============================================================================================================
// Play, channel switch, update, folder pick.
// ============================================================================================================

async function doPlay(synced) {
  try { await reload(); } catch { /* decide on the status held */ }
  if (!S) return;
  if (synced !== true && S.installed_version && !S.busy && compsNeedSync()) {
    try {
      await invoke('start_update', { repair: false, componentsOnly: true });
      S.busy = true;
      playAfterSync = true;
      render();
      toast(t('playAfterSync'), false);
      return;
    } catch { /* start the game as things are */ }
  }
  let r;
  try {
    r = await invoke('play', {});
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  r = r || {};
  const parts = [];
  const off = listOf(r.off);
  if (off.length) parts.push(t('guardOff', { list: off.join(', ') }));
  if (r.loader === true) parts.push(t('guardLoader'));
  toast(parts.length ? t('starting') + ' ' + parts.join(' ') : t('starting'), r.loader === true);
}

async function switchTo(id) {
  try {
    await invoke('switch_to', { id: String(id ?? '') });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  if (!S) return;
  S.busy = true;
  render();
  const ch = channelOf(id);
  if (ch) {
    $('statusText').textContent = t('switching', { name: L(ch.name) });
    $('statusText').classList.remove('err');
  }
}

async function startUpdate(repair) {
  try {
    await invoke('start_update', { repair: !!repair });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  if (!S) return;
  S.busy = true;
  render();
}

async function pickDir() {
  try {
    S = await invoke('pick_game_dir', {});
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  render();
}

function syncTrayLabels() {
  if (lang === trayLang) return;
  trayLang = lang;
  invoke('set_tray_labels', { open: t('trayOpen'), quit: t('trayQuit') }).catch(() => {});
}

// ============================================================================================================
// Footer progress.
// ============================================================================================================

function renderProgress(p) {
  p = p || {};
  const total = Number(p.bytes_total) || 0;
  const pct = total > 0 ? Math.min(100, Math.round((100 * (Number(p.bytes_done) || 0)) / total)) : 0;
  $('bar').classList.remove('hidden');
  $('barFill').style.width = pct + '%';
  let speed = '';
  if (p.phase !== 'checking') {
    const now = performance.now();
    const got = Number(p.downloaded) || 0;
    if (dlPrev && got >= dlPrev.b) {
      const dt = (now - dlPrev.t) / 1000;
      if (dt >= 0.25) {
        const bps = (got - dlPrev.b) / dt;
        speedEMA = speedEMA === 0 ? bps : 0.65 * speedEMA + 0.35 * bps;
        dlPrev = { b: got, t: now };
      }
    } else {
      dlPrev = { b: got, t: now };
    }
    speed = speedEMA > 0 ? ' · ' + mbps(speedEMA) : '';
  }
  const text = $('statusText');
  text.classList.remove('err');
  if (p.phase === 'checking') {
    text.textContent = t('checking', { p: pct });
  } else {
    const file = String(p.file ?? '').split('/').pop();
    text.innerHTML = esc(t('downloading', { file })) + ' <b>' + pct + '%</b>' + esc(speed);
  }
  $('statusMeta').textContent = t('meta', { dl: mb(p.downloaded), re: mb(p.reused), fc: mb(p.from_cache), m: p.mirror ?? '' });
}

// ============================================================================================================
// Events from the native side.
// ============================================================================================================

function onNet(payload) {
  const f = String(payload ?? '').split('\t');
  const text = $('statusText');
  if (f[0] === 'start') {
    netActive = true;
    dlPrev = null;
    speedEMA = 0;
    if (S) S.busy = true;
    $('bar').classList.add('hidden');
    text.classList.remove('err');
    text.textContent = t('netChecking');
    $('statusMeta').textContent = '';
  } else if (f[0] === 'try') {
    if (!netActive) return;
    text.classList.remove('err');
    text.textContent = t('netTry', { host: f[1] ?? '', k: f[2] ?? '', n: f[3] ?? '' });
  } else if (f[0] === 'fail') {
    text.classList.remove('err');
    text.textContent = t('netFail', { host: f[1] ?? '' });
  }
}

function onGameRunning(running) {
  if (!S) return;
  S.game_running = running === true;
  render();
  if (running === false) refresh();
  chHello();
  if (running === false && FWD && FWD.skipped) setTimeout(relicProbe, 20000);
}

async function onUpdateDone(p) {
  p = p || {};
  try { await reload(); } catch { return; }
  if (p.ok === true) {
    const sm = p.summary || {};
    if (Number(sm.updated) > 0) {
      toast(t('done', { n: sm.updated, dl: mb(sm.downloaded) }), false);
      $('bar').classList.add('hidden');
      const text = $('statusText');
      text.classList.remove('err');
      text.innerHTML = '<b>' + esc(t('doneLine')) + '</b>';
      $('statusMeta').textContent = t('metaDone', { dl: mb(sm.downloaded), re: mb(sm.reused), fc: mb(sm.from_cache) });
    } else {
      toast(t('upToDate'), false);
    }
  } else if (p.cancelled === true) {
    toast(t('cancelled'), false);
  } else {
    toast(errText(p.error ?? ''), true);
  }
  if (playAfterSync) {
    playAfterSync = false;
    const cancelled = p.ok !== true && p.cancelled === true;
    if (!cancelled && S && !S.busy && !S.game_running) doPlay(true);
  }
}

// ============================================================================================================
// Start-up.
// ============================================================================================================

// The news list's folds are measured again whenever it changes size or the fonts arrive.
try {
  new ResizeObserver(() => { if (typeof newsFolds === 'function') newsFolds(); }).observe($('news'));
  document.fonts.ready.then(() => { if (typeof newsFolds === 'function') newsFolds(); }).catch(() => {});
} catch { /* no observer: folds are measured at drawing only */ }

eventsLoad();
setInterval(eventsLoad, 15 * 60 * 1000);
setInterval(() => { if (S) renderEvents(); }, 60 * 1000);

listen('net', (ev) => onNet(ev && ev.payload));
listen('launcher_progress', (ev) => onLauncherProgress(ev && ev.payload));
listen('news', () => { if (S) reload().catch(() => {}); });
listen('game_running', (ev) => onGameRunning(ev && ev.payload));
listen('progress', (ev) => {
  netActive = false;
  if (!S) return;
  S.busy = true;
  renderProgress(ev && ev.payload);
});
listen('update_done', (ev) => onUpdateDone(ev && ev.payload));

// Header tabs: one view at a time.
for (const tab of document.querySelectorAll('header .tab')) {
  tab.addEventListener('click', () => {
    for (const x of document.querySelectorAll('header .tab')) x.classList.toggle('on', x === tab);
    for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== tab.dataset.view);
  });
}
$('allComps').addEventListener('click', () => document.querySelector('header .tab[data-view="addons"]').click());

// Settings tabs: one panel at a time.
for (const tab of document.querySelectorAll('.set-tab')) {
  tab.addEventListener('click', () => {
    for (const x of document.querySelectorAll('.set-tab')) x.classList.toggle('on', x === tab);
    for (const id of ['setMain', 'setNet', 'setGame', 'hotkeys']) $(id).classList.toggle('hidden', id !== tab.dataset.set);
  });
}

$('cancel').addEventListener('click', () => { invoke('cancel_update', {}).catch(() => {}); });
$('play').addEventListener('click', () => {
  if (!S) return;
  if (S.installed_version) doPlay();
  else switchTo(S.main_channel || S.channel);
});

// Settings -> General.
function setSetting(key, value) {
  invoke('set_setting', { key, value }).catch(() => {}).then(() => reload()).catch(() => {});
}
$('browse').addEventListener('click', () => pickDir());
$('openDir').addEventListener('click', () => invoke('open_game_dir', {}).catch((e) => toast(errText(e), true)));
$('lang').addEventListener('change', (e) => setSetting('lang', e.target.value));
$('cache').addEventListener('change', (e) => setSetting('cache_mb', Number(e.target.value)));
$('usage').addEventListener('change', (e) => setSetting('usage_stats', e.target.checked));
$('lanShare').addEventListener('change', (e) => setSetting('lan_share', e.target.checked));
$('muteMention').addEventListener('change', (e) => setSetting('mute_mention', e.target.checked));
$('closeQuits').addEventListener('change', (e) => setSetting('close_quits', e.target.checked));
$('repair').addEventListener('click', () => startUpdate(true));

// The first status read. A refusal here must not leave a blank window: say so, and read again.
let startRetry = 2000;
async function firstRead() {
  if (!S) {
    try {
      await reload();
    } catch (e) {
      lang = sysLang();
      const text = $('statusText');
      text.textContent = t('statusFail', { e: errText(e) });
      text.classList.add('err');
      setTimeout(firstRead, startRetry);
      startRetry = Math.min(startRetry * 2, 30000);
      return;
    }
  }
  await refresh();
}
firstRead();
launcherCheck();
setTimeout(() => relicProbe(), 8000);
setInterval(() => {
  if (S && !S.busy) refresh();
  launcherCheck();
}, 15 * 60 * 1000);
