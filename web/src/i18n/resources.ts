import enCollections from './locales/en-US/collections.json';
import enCommon from './locales/en-US/common.json';
import enHome from './locales/en-US/home.json';
import enIndexing from './locales/en-US/indexing.json';
import enLibrary from './locales/en-US/library.json';
import enModels from './locales/en-US/models.json';
import enOnboarding from './locales/en-US/onboarding.json';
import enSettings from './locales/en-US/settings.json';
import enShell from './locales/en-US/shell.json';
import zhCollections from './locales/zh-CN/collections.json';
import zhCommon from './locales/zh-CN/common.json';
import zhHome from './locales/zh-CN/home.json';
import zhIndexing from './locales/zh-CN/indexing.json';
import zhLibrary from './locales/zh-CN/library.json';
import zhModels from './locales/zh-CN/models.json';
import zhOnboarding from './locales/zh-CN/onboarding.json';
import zhSettings from './locales/zh-CN/settings.json';
import zhShell from './locales/zh-CN/shell.json';

export const namespaces = ['common', 'shell', 'home', 'library', 'collections', 'indexing', 'settings', 'onboarding', 'models'] as const;
export type Namespace = (typeof namespaces)[number];

export const resources = {
  'en-US': {
    common: enCommon,
    shell: enShell,
    home: enHome,
    library: enLibrary,
    collections: enCollections,
    indexing: enIndexing,
    settings: enSettings,
    onboarding: enOnboarding,
    models: enModels,
  },
  'zh-CN': {
    common: zhCommon,
    shell: zhShell,
    home: zhHome,
    library: zhLibrary,
    collections: zhCollections,
    indexing: zhIndexing,
    settings: zhSettings,
    onboarding: zhOnboarding,
    models: zhModels,
  },
} as const;
