import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useAuth } from './auth/AuthContext';

export type PatientType = 'internal' | 'external';
interface Value {
  patientId: string | null;
  patientType: PatientType;
  setPatientId: (id: string | null) => void;
  setPatientType: (t: PatientType) => void;
  setPatient: (id: string | null, type?: PatientType) => void;
}

const CurrentPatientContext = createContext<Value | null>(null);

export function CurrentPatientProvider({ children }: { children: ReactNode }) {
  const { activitySignal } = useAuth();
  const [patientId, setPatientId] = useState<string | null>(null);
  const [patientType, setPatientType] = useState<PatientType>('internal');
  const setPatient = useCallback((id: string | null, type: PatientType = 'internal') => {
    setPatientId(id);
    setPatientType(type);
  }, []);
  useEffect(() => {
    if (patientId) activitySignal("ouverture d'un patient");
  }, [patientId, activitySignal]);
  const value = useMemo(() => ({ patientId, patientType, setPatientId, setPatientType, setPatient }), [patientId, patientType, setPatient]);
  return <CurrentPatientContext.Provider value={value}>{children}</CurrentPatientContext.Provider>;
}

export function useCurrentPatient(): Value {
  const c = useContext(CurrentPatientContext);
  if (!c) throw new Error('useCurrentPatient must be used within a CurrentPatientProvider');
  return c;
}
