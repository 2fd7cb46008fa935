// Status snapshots and catalogues for the page tests, in the shape the native side answers them.

export function catalogue(over = {}) {
  return {
    announcements: [],
    channels: [
      { archive: false, badge: null, default: true, description: 'Stable', id: 'stable', name: 'Vorna 1.3.16', version: '1.3.16' },
      { archive: false, badge: { en: 'Beta', ru: 'Бета' }, default: false, description: 'Next', id: 'beta', name: 'Vorna 1.4.0 beta', version: '1.4.0-b2' },
    ],
    components: [
      comp('zelgo', 'Zelgo netcode', '1.2.0', [{ id: 'mode', choices: [{ value: 'a' }, { value: 'b' }] }]),
      comp('pikendrell', 'Pikendrell UI', 'pikendrell-0.10.1', []),
      comp('yastrel', 'Yastrel balance', '0.3.0', []),
    ],
    events: null,
    game: { requirements: null, store_url: '' },
    launch: { windows: { hint: null } },
    launcher_update: null,
    links: [],
    news: [],
    update_text: null,
    ...over,
  };
}

export function comp(id, name, version, settings) {
  return { category: '', default: true, description: null, home: id === 'zelgo', id, name, options: [], settings, version };
}

export function compStatus(id, name, latest, installed, enabled = true) {
  return { category: '', conflicts: [], description: null, enabled, home: id === 'zelgo', id, installed, latest, name, options: [] };
}

export function status(over = {}) {
  return {
    busy: false,
    cache_mb: 6144,
    channel: 'stable',
    channel_gone: '',
    close_quits: false,
    components: [],
    config: catalogue(),
    config_loaded: true,
    costs: {},
    dismissed: [],
    extra_mirror: '',
    fazzelik_dll: false,
    game_dir: '\\\\?\\C:\\Games\\Steam\\steamapps\\common\\Dawn of War II - Retribution',
    game_found: true,
    game_running: false,
    in_game_dir: false,
    installed_channel: 'stable',
    installed_version: '1.3.16',
    lan_share: true,
    lang: '',
    last_error: '',
    launcher_installing: false,
    launcher_update: null,
    launcher_version: '1.4.7',
    main_channel: 'stable',
    mirror_count: 3,
    mute_mention: false,
    old_copies: [],
    os: 'windows',
    prev_channel: null,
    release_news: [],
    settings_problem: '',
    steam_found: true,
    target_older: false,
    target_version: '1.3.16',
    update_available: false,
    usage_stats: true,
    ...over,
  };
}

// A first start: no game folder, no catalogue yet.
export function firstStart() {
  return status({
    channel: '', config: null, config_loaded: false, game_dir: null, game_found: false, installed_channel: '',
    installed_version: '', main_channel: '', steam_found: false, target_version: '',
  });
}

// The answer of hotkeys_get: the game's rows in file order, some in groups the launcher does not offer, one
// binding key twice (a key the file lists twice).
export function hotkeyState(over = {}) {
  const row = (scope, name, value, section, group, def = value) => ({ default: def, group, name, scope, section, value });
  return {
    bindings: [
      row('', 'pause', 'Pause', 'System Commands', 'system'),
      row('', 'letter_a', 'A', 'Plain Old Letters', 'letters'),
      row('', 'select_all', 'Control+A', 'General', 'common'),
      row('', 'camera_home', 'Home', 'Camera', 'common'),
      row('', 'attack', 'A', 'Space Marine', 'space_marines'),
      row('', 'move', 'M', 'Space Marine', 'space_marines'),
      row('', 'waaagh', 'Control+W', 'Ork boyz', 'orks'),
      row('', 'cloak', 'C', 'Tau Empire', 't_tau'),
      row('', 'wargear', 'W', 'SP Specific keys', 'campaign'),
      row('', 'camera', 'Space', 'Observer mode', 'observer'),
      row('grid', 'AB_key_1', 'Q', 'Grid keys', 'grid'),
      row('grid', 'AB_key_2', 'W', 'Grid keys', 'grid'),
      row('grid', 'AB_key_3', 'E', 'Second row', 'grid'),
      row('grid', 'UC2_key_4', 'V', 'Second row', 'grid'),
      row('', 'move', 'N', 'Ork boyz', 'orks'),
    ],
    custom: false,
    grid: false,
    ...over,
  };
}

// A 1 × 1 PNG, for pictures the tests serve or attach.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
